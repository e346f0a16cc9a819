#pragma once

// Pieces of the agent's start-up that tests look at on their own.

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "base/result.h"
#include "httpserver/server.h"

namespace tormel::agent {

using httpserver::localServer;
using httpserver::serverOptions;

class agent;

inline constexpr auto kShutdownDeadline = std::chrono::seconds(2);
inline constexpr const char* kAlreadyRunning = "RAM Tormel is already running for this user";

// The server's settings for the agent's API: the time-outs, bodies kept by
// route and token, the answers made on the I/O thread, connections from
// this account only, and the token's requests trusted at the cap.
serverOptions apiServerOptions(agent& self);

// The agent's answers for the server's workers.
localServer::handlerFunction apiHandler(agent& self);

// The start-up line with its local date and time, ended by a newline.
std::string startupLine(unsigned short port, std::time_t now);

// The schedule: a report now when reporting is on, then one on every tick
// of the server's timer, a period apart (kReportInterval in the agent).
// Attempts start on threads of their own.
void reportLoop(agent& self, localServer& server, std::chrono::steady_clock::duration period);

// What a delivered SIGTERM, SIGINT or SIGHUP does: the server shuts down with its
// deadline and the ticks stop. Runs on the server's I/O thread.
void endReportLoop(localServer& server);

}  // namespace tormel::agent
