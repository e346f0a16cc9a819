#include "upload/upload.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/environment.h"
#include "base/sys.h"
#include "base/text.h"
#include "upload/curl_library.h"
#include "upload/proxy.h"

namespace tormel::upload {

void cancellation::fire() {
  fired_.store(true, std::memory_order_release);
  std::lock_guard lock(wakeMutex_);
  if (wake_) {
    wake_();
  }
}

void cancellation::attach(std::function<void()> wake) {
  std::lock_guard lock(wakeMutex_);
  wake_ = std::move(wake);
}

void cancellation::detach() {
  std::lock_guard lock(wakeMutex_);
  wake_ = nullptr;
}

namespace {

using clock = cancellation::clock;

constexpr const char* kCanceledText = "request canceled";
std::string deadlineText() {
  return fmt::format("deadline exceeded ({}-second limit of an attempt)", kAttemptLimit.count());
}
constexpr const char* kRefusedRedirectText =
    "redirect refused: a report goes only to https, or to plain http on a loopback host";
constexpr const char* kDowngradeText = "redirect refused: from https to plain http";
constexpr const char* kIntoLoopbackText =
    "redirect refused: to a loopback host from an endpoint that is not on one";
constexpr const char* kProtocols = "http,https";
// How long a store of trusted roots, once read, serves later attempts while
// its file stays the same; a changed file is read again at once.
constexpr long kRootsKeptSeconds = 24 * 60 * 60;

// All of text as a decimal number, or nothing.
std::optional<int> parseNumber(std::string_view text) {
  int value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failed != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The URL may be a Location that a server sent, of any length: it is
// quoted cut.
Error transportError(std::string_view url, std::string_view cause) {
  return makeError(fmt::format("Post \"{}\": {}", text::clipped(url), cause));
}

// The URL as curl itself will read it, so the checks below judge the same
// host that curl connects to.
Result<urlParts> parseURL(const curl::library& lib, const std::string& url) {
  std::unique_ptr<CURLU, decltype(lib.url_cleanup)> handle(lib.url(), lib.url_cleanup);
  if (!handle) {
    return makeError(fmt::format("parse \"{}\": out of memory", text::clipped(url)));
  }
  CURLUcode code = lib.url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) {
    return makeError(fmt::format("parse \"{}\": {}", text::clipped(url), lib.url_strerror(code)));
  }
  urlParts parts;
  auto take = [&](CURLUPart part, unsigned flags, std::string& into) {
    char* text = nullptr;
    CURLUcode got = lib.url_get(handle.get(), part, &text, flags);
    if (got == CURLUE_OK && text != nullptr) {
      into = text;
    }
    lib.free(text);
    return got;
  };
  std::string port;
  // A URL without a host (file:) stays "": no rule below accepts it.
  take(CURLUPART_SCHEME, 0, parts.scheme);
  take(CURLUPART_HOST, 0, parts.host);
  take(CURLUPART_PORT, CURLU_DEFAULT_PORT, port);
  parts.port = parseNumber(port).value_or(0);
  return parts;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the callbacks of one hop learn about its answer.
struct answer {
  int pendingStatus = 0;  // from the latest status line
  int status = 0;         // the final answer's status, once its header block ended
  bool statusArrived = false;
  std::size_t bodyRead = 0;
};

size_t onHeader(char* buffer, size_t size, size_t count, void* userdata) {
  auto* seen = static_cast<answer*>(userdata);
  size_t length = size * count;
  std::string_view line(buffer, length);
  if (line.starts_with("HTTP/")) {
    auto space = line.find(' ');
    // The three characters after the version; any that are not a number
    // make no status.
    seen->pendingStatus =
        space == std::string_view::npos ? 0 : parseNumber(line.substr(space + 1, 3)).value_or(0);
  } else if (line == "\r\n" || line == "\n") {
    // Interim 1xx answers end their header block too; only a final one counts.
    if (seen->pendingStatus >= 200 && !seen->statusArrived) {
      seen->status = seen->pendingStatus;
      seen->statusArrived = true;
    }
  }
  return length;
}

size_t onBody(char* /*data*/, size_t size, size_t count, void* userdata) {
  auto* seen = static_cast<answer*>(userdata);
  size_t length = size * count;
  size_t take = std::min(length, kAnswerReadLimit - seen->bodyRead);
  seen->bodyRead += take;
  // Refusing the rest aborts the transfer; the status has decided already.
  return take == length ? length : 0;
}

// What one request got once the answer's status arrived.
struct hopAnswer {
  int status = 0;
  std::string location;  // absolute redirect target, "" when none
};

struct slistDeleter {
  const curl::library* lib;
  void operator()(curl_slist* list) const { lib->slist_free_all(list); }
};
using slistPtr = std::unique_ptr<curl_slist, slistDeleter>;

slistPtr makeList(const curl::library& lib, const std::vector<std::string>& lines) {
  slistPtr list(nullptr, slistDeleter{&lib});
  for (const std::string& line : lines) {
    curl_slist* grown = lib.slist_append(list.get(), line.c_str());
    if (grown != nullptr) {
      list.release();
      list.reset(grown);
    }
  }
  return list;
}

// A report goes as a POST; a redirect by 301, 302 or 303 turns it into a GET.
enum class httpMethod { post, get };

slistPtr makeHeaders(const curl::library& lib, httpMethod method) {
  std::vector<std::string> lines;
  auto add = [&](std::string line) { lines.push_back(std::move(line)); };
  if (method == httpMethod::post) {
    add("Content-Type: application/json");
  }
  add("Accept: application/json");
  add(fmt::format("User-Agent: {}", kUserAgent));
  // curl would otherwise wait for "100 Continue" on larger bodies.
  add("Expect:");
  return makeList(lib, lines);
}

// Whether the hop goes straight to its host (no proxy). rootsFile, when
// not "", stands for the roots curl would otherwise read.
bool trustAndProxy(const curl::library& lib, CURL* easy, const urlParts& target,
                   const std::string& rootsFile) {
  // Read per hop: the environment is the user's, and a redirect may change
  // scheme or host.
  std::string proxy = proxyFor(proxyFromEnvironment(), target.scheme, target.host, target.port);
  lib.easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  lib.easy_setopt(easy, CURLOPT_NOPROXY, "");
  lib.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  lib.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  lib.easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (const std::string file = rootsFile.empty() ? environmentValue("SSL_CERT_FILE") : rootsFile;
      !file.empty()) {
    lib.easy_setopt(easy, CURLOPT_CAINFO, file.c_str());
    lib.easy_setopt(easy, CURLOPT_PROXY_CAINFO, file.c_str());
  }
  // Without SSL_CERT_DIR no directory is read, not even curl's built-in
  // one: the system's hashed directory holds the roots of its bundle, and
  // curl keeps no store that a directory took part in, so every attempt
  // would parse the whole bundle again.
  const std::string dir = environmentValue("SSL_CERT_DIR");
  const char* const hashedDir = dir.empty() ? nullptr : dir.c_str();
  lib.easy_setopt(easy, CURLOPT_CAPATH, hashedDir);
  lib.easy_setopt(easy, CURLOPT_PROXY_CAPATH, hashedDir);
  lib.easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, kRootsKeptSeconds);
  return proxy.empty();
}

// Where one hop may connect to. A name says nothing certain about where it
// leads (any name may resolve to 127.0.0.1, and "0", "[::]" or
// "foo.localhost" reach this machine too), so a later hop is judged by each
// address curl is about to connect to, after the look-up and before a
// packet is sent.
enum class reach {
  anywhere,        // the first hop, the user's own choice; or through a proxy
  offThisMachine,  // a later hop of an endpoint that is not on this machine
  thisMachineOnly  // a later hop in plain http
};

struct addressRule {
  reach allowed = reach::anywhere;
  bool refused = false;  // an address was not connected to
};

curl_socket_t openSocket(void* userdata, curlsocktype /*purpose*/, curl_sockaddr* target) {
  auto* rule = static_cast<addressRule*>(userdata);
  const bool loopback = isLoopbackAddress(&target->addr, target->addrlen);
  if ((rule->allowed == reach::offThisMachine && loopback) ||
      (rule->allowed == reach::thisMachineOnly && !loopback)) {
    rule->refused = true;
    return CURL_SOCKET_BAD;
  }
  auto made = sys::socket(target->family, target->socktype, target->protocol);
  // curl owns the socket from here on and closes it.
  return made ? made->release() : CURL_SOCKET_BAD;
}

class attemptTransfer {
 public:
  attemptTransfer(const curl::library& lib, CURLM* multi, CURLSH* share, curl_slist* pinned,
                  const std::string& rootsFile, cancellation& cancel)
      : lib_(lib),
        multi_(multi),
        share_(share),
        pinned_(pinned),
        rootsFile_(rootsFile),
        cancel_(cancel) {}

  // allowed is not applied to a hop through a proxy, whose own address says
  // nothing about the target's.
  Result<hopAnswer> run(const std::string& url, const urlParts& target, httpMethod method,
                        const std::string& body, reach allowed) {
    TORMEL_TRY(stopped(url));
    // Declared before the handle, so they outlive it.
    slistPtr headers = makeHeaders(lib_, method);
    answer seen;
    addressRule rule;
    char errorText[CURL_ERROR_SIZE] = {};
    std::unique_ptr<CURL, decltype(lib_.easy_cleanup)> easy(lib_.easy_init(), lib_.easy_cleanup);
    if (!easy) {
      return transportError(url, "cannot create a transfer");
    }
    CURL* e = easy.get();
    lib_.easy_setopt(e, CURLOPT_URL, url.c_str());
    lib_.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Without it, removing the handle waits for a name look-up that is still
    // running, so a cancellation or the deadline would wait for the resolver.
    lib_.easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    // The sessions of earlier attempts, but not their connections: no idle
    // socket waits for the next attempt, minutes away.
    lib_.easy_setopt(e, CURLOPT_SHARE, share_);
    lib_.easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    lib_.easy_setopt(e, CURLOPT_PROTOCOLS_STR, kProtocols);
    lib_.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
    // Redirects are followed by hand so that every target is checked first.
    lib_.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    lib_.easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    lib_.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    lib_.easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    lib_.easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
    lib_.easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    lib_.easy_setopt(e, CURLOPT_HEADERDATA, &seen);
    lib_.easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    lib_.easy_setopt(e, CURLOPT_WRITEDATA, &seen);
    if (method == httpMethod::post) {
      lib_.easy_setopt(e, CURLOPT_POST, 1L);
      lib_.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      lib_.easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    } else {
      lib_.easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    if (pinned_ != nullptr) {
      lib_.easy_setopt(e, CURLOPT_RESOLVE, pinned_);
    }
    rule.allowed = trustAndProxy(lib_, e, target, rootsFile_) ? allowed : reach::anywhere;
    lib_.easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    lib_.easy_setopt(e, CURLOPT_OPENSOCKETDATA, &rule);

    CURLMcode added = lib_.multi_add_handle(multi_, e);
    if (added != CURLM_OK) {
      return transportError(url, lib_.multi_strerror(added));
    }
    std::optional<CURLcode> done;
    Status stop;
    while (true) {
      int active = 0;
      CURLMcode step = lib_.multi_perform(multi_, &active);
      if (step != CURLM_OK) {
        stop = transportError(url, lib_.multi_strerror(step));
        break;
      }
      int queued = 0;
      while (CURLMsg* message = lib_.multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == e) {
          done = message->data.result;
        }
      }
      if (done) {
        break;
      }
      stop = stopped(url);
      if (!stop) {
        break;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(cancel_.deadline() - clock::now());
      int wait = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
      step = lib_.multi_poll(multi_, nullptr, 0, wait, nullptr);
      if (step != CURLM_OK) {
        stop = transportError(url, lib_.multi_strerror(step));
        break;
      }
    }
    Result<hopAnswer> out = hopAnswer{};
    if (seen.statusArrived) {
      // Whatever ended the body (its end, the read limit, a cancellation,
      // the deadline, a read error), the status has arrived and decides.
      out->status = seen.status;
      if (isRedirect(seen.status)) {
        char* location = nullptr;
        if (lib_.easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
            location != nullptr) {
          out->location = location;
        }
      }
    } else if (!stop) {
      out = stop.takeError();
    } else if (rule.refused && done && *done != CURLE_OK) {
      out = transportError(
          url, rule.allowed == reach::offThisMachine ? kIntoLoopbackText : kRefusedRedirectText);
    } else if (done && *done != CURLE_OK) {
      std::string cause = errorText;
      while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) {
        cause.pop_back();
      }
      out = transportError(url, cause.empty() ? lib_.easy_strerror(*done) : cause);
    } else {
      out = transportError(url, "no status in the server's answer");
    }
    lib_.multi_remove_handle(multi_, e);
    return out;
  }

 private:
  Status stopped(const std::string& url) const {
    if (cancel_.fired()) {
      return transportError(url, kCanceledText);
    }
    if (clock::now() >= cancel_.deadline()) {
      return transportError(url, deadlineText());
    }
    return {};
  }

  const curl::library& lib_;
  CURLM* multi_;
  CURLSH* share_;
  curl_slist* pinned_;
  const std::string& rootsFile_;
  cancellation& cancel_;
};

// curl takes these around every use of the share; one lock per kind of
// data, as curl may hold one kind while it takes another. Every kind curl
// names is below CURL_LOCK_DATA_LAST.
struct shareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> kinds;

  static void lock(CURL* /*easy*/, curl_lock_data data, curl_lock_access /*access*/, void* user) {
    static_cast<shareLocks*>(user)->kinds[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL* /*easy*/, curl_lock_data data, void* user) {
    static_cast<shareLocks*>(user)->kinds[static_cast<std::size_t>(data)].unlock();
  }
};

}  // namespace

Status checkRedirect(const urlParts& endpoint, const urlParts& from, const urlParts& target) {
  const std::string scheme = text::asciiLowered(target.scheme);
  if (scheme != "https" && scheme != "http") {
    return makeError(kRefusedRedirectText);
  }
  // Once encrypted, the report never goes on in the clear, whatever the host.
  if (scheme == "http" && text::asciiLowered(from.scheme) == "https") {
    return makeError(kDowngradeText);
  }
  if (scheme == "http" && !isLoopbackHost(target.host)) {
    return makeError(kRefusedRedirectText);
  }
  // Otherwise a reporting server could aim requests at the user's own
  // loopback services.
  if (isLoopbackHost(target.host) && !isLoopbackHost(endpoint.host)) {
    return makeError(kIntoLoopbackText);
  }
  return {};
}

namespace {

// The TLS sessions (and name look-ups) that the attempts of one client
// share, with the locks curl takes around them. Replaced whole when the
// trusted roots change; an attempt that still runs keeps the old one alive
// until it ends.
struct sessionStore {
  explicit sessionStore(const curl::library& library) : lib(library), share(lib.share_init()) {
    if (share != nullptr) {
      lib.share_setopt(share, CURLSHOPT_LOCKFUNC, &shareLocks::lock);
      lib.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &shareLocks::unlock);
      lib.share_setopt(share, CURLSHOPT_USERDATA, &locks);
      lib.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      lib.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  ~sessionStore() {
    if (share != nullptr) {
      lib.share_cleanup(share);
    }
  }
  sessionStore(const sessionStore&) = delete;
  sessionStore& operator=(const sessionStore&) = delete;

  const curl::library& lib;
  shareLocks locks;
  CURLSH* share;
};

// A file or directory by its name and the version found there.
struct fileIdentity {
  std::string path;
  sys::fileVersion version;

  bool operator==(const fileIdentity&) const = default;
};

fileIdentity identityOf(std::string path) {
  fileIdentity id;
  id.path = std::move(path);
  if (!id.path.empty()) {
    id.version = sys::versionOf(sys::pathStatus(id.path));
  }
  return id;
}

// The file of trusted roots that the next attempt reads, and the hashed
// directory beside it, by what they are now.
struct rootsIdentity {
  fileIdentity file;
  fileIdentity directory;

  bool operator==(const rootsIdentity&) const = default;
};

// The largest file of roots that extra certificates are added to; the
// system's bundle is a few hundred KiB.
constexpr std::size_t kRootsFileLimit = std::size_t{16} << 20;

// The roots of an attempt that brings extra certificates: the file of
// roots it would read otherwise, then the extra ones, in a file in memory
// that curl opens by its name under /proc like any other. curl keeps a
// store read from one file between attempts; one from a blob in memory it
// would parse again for every connection.
struct combinedRoots {
  uniqueFd file;
  std::string path;
};

// rootsFile "" is none; mayBeMissing lets it not exist, for curl's own
// bundle on a system without one: the extra certificates are then all
// there is to trust, as nothing would be without them.
Result<std::shared_ptr<const combinedRoots>> combineRoots(const std::string& rootsFile,
                                                          bool mayBeMissing,
                                                          std::string_view extra) {
  std::string roots;
  if (!rootsFile.empty()) {
    Result<std::string> read = sys::readWholeFile(rootsFile, kRootsFileLimit);
    if (read) {
      roots = std::move(*read);
    } else if (!(mayBeMissing && sys::isMissing(read.error().code))) {
      return read.takeError();
    }
  }
  if (!roots.empty() && roots.back() != '\n') {
    roots.push_back('\n');
  }
  TORMEL_TRY_ASSIGN(uniqueFd file, sys::memoryFile("ram-tormel-roots"));
  const std::string path = fmt::format("/proc/self/fd/{}", file.get());
  TORMEL_TRY(sys::writeAll(file.get(), roots, path));
  TORMEL_TRY(sys::writeAll(file.get(), extra, path));
  return std::make_shared<const combinedRoots>(combinedRoots{std::move(file), path});
}

// curl's own bundle, which serves when SSL_CERT_FILE is unset.
std::string builtInRootsFile(const curl::library& lib) {
  std::unique_ptr<CURL, decltype(lib.easy_cleanup)> easy(lib.easy_init(), lib.easy_cleanup);
  char* file = nullptr;
  if (!easy || lib.easy_getinfo(easy.get(), CURLINFO_CAINFO, &file) != CURLE_OK ||
      file == nullptr) {
    return {};
  }
  return file;
}

}  // namespace

struct uploadClient::handles {
  handles(const curl::library& library, const std::vector<std::string>& pinnedNames)
      : lib(library),
        sessions(std::make_shared<sessionStore>(library)),
        builtInRoots(builtInRootsFile(library)),
        pinned(makeList(library, pinnedNames)) {
    multi = lib.multi_init();
  }
  ~handles() {
    if (multi != nullptr) {
      lib.multi_cleanup(multi);
    }
  }
  handles(const handles&) = delete;
  handles& operator=(const handles&) = delete;

  rootsIdentity currentRoots() const {
    std::string file = environmentValue("SSL_CERT_FILE");
    return {identityOf(file.empty() ? builtInRoots : file),
            identityOf(environmentValue("SSL_CERT_DIR"))};
  }

  // What an attempt that begins now trusts, and the sessions made under it.
  struct rootsInForce {
    std::shared_ptr<sessionStore> sessions;
    unsigned version = 0;
    // Held by the attempt, so that its file stays open while curl may read
    // it; none without extra certificates.
    std::shared_ptr<const combinedRoots> combined;
  };

  // When the roots or the extra certificates are no longer what the client
  // read before, every session made under the old ones is forgotten:
  // resuming one would skip the check of the server's certificate. Extra
  // certificates that cannot be added to the roots fail the attempt, and
  // the next one tries again.
  Result<rootsInForce> rootsForNow(std::string_view extra) {
    const std::string namedFile = environmentValue("SSL_CERT_FILE");
    rootsIdentity now = currentRoots();
    std::lock_guard lock(rootsMutex);
    if (loadedRoots && (*loadedRoots != now || loadedExtra != extra)) {
      sessions = std::make_shared<sessionStore>(lib);
      combined.reset();
      ++rootsVersion;
    }
    loadedRoots = std::move(now);
    if (loadedExtra != extra) {
      loadedExtra = extra;
    }
    if (extra.empty()) {
      return rootsInForce{sessions, rootsVersion, nullptr};
    }
    if (!combined) {
      TORMEL_TRY_ASSIGN(combined,
                        combineRoots(loadedRoots->file.path, namedFile.empty(), loadedExtra));
    }
    return rootsInForce{sessions, rootsVersion, combined};
  }

  const curl::library& lib;
  std::mutex rootsMutex;  // guards the five below
  std::optional<rootsIdentity> loadedRoots;
  std::string loadedExtra;
  std::shared_ptr<sessionStore> sessions;
  std::shared_ptr<const combinedRoots> combined;
  unsigned rootsVersion = 0;
  const std::string builtInRoots;
  const slistPtr pinned;
  // Keeps the store of trusted roots between attempts; held through busy,
  // with the version of the roots it read.
  CURLM* multi = nullptr;
  unsigned multiRootsVersion = 0;
  std::mutex busy;
};

uploadClient::uploadClient(const curl::library& lib, const std::vector<std::string>& pinnedNames)
    : handles_(std::make_unique<handles>(lib, pinnedNames)) {}

uploadClient::~uploadClient() = default;

Result<int> uploadClient::post(const std::string& url, const std::string& body,
                               cancellation& cancel, const extraRoots& extra) {
  const curl::library& lib = handles_->lib;
  TORMEL_TRY_ASSIGN(urlParts target, parseURL(lib, url));
  if (!extra) {
    return transportError(url, extra.error().text);
  }
  Result<handles::rootsInForce> roots = handles_->rootsForNow(*extra);
  if (!roots) {
    return transportError(url, fmt::format("cannot add the trusted certificates to the roots: {}",
                                           roots.error().text));
  }
  const std::shared_ptr<sessionStore>& sessions = roots->sessions;
  const unsigned rootsVersion = roots->version;
  const std::string rootsFile = roots->combined ? roots->combined->path : std::string();
  // A second attempt at the same time gets a multi handle of its own rather
  // than wait, so its deadline and cancellation stay its own.
  std::unique_lock busy(handles_->busy, std::try_to_lock);
  std::unique_ptr<CURLM, decltype(lib.multi_cleanup)> own(nullptr, lib.multi_cleanup);
  CURLM* handle = handles_->multi;
  if (!busy.owns_lock()) {
    own.reset(lib.multi_init());
    handle = own.get();
  } else if (handles_->multiRootsVersion != rootsVersion) {
    // curl keeps the store it read in the multi handle, for as long as
    // the cache time allows, whatever became of the file since.
    if (handles_->multi != nullptr) {
      lib.multi_cleanup(handles_->multi);
    }
    handles_->multi = lib.multi_init();
    handles_->multiRootsVersion = rootsVersion;
    handle = handles_->multi;
  }
  if (handle == nullptr || sessions->share == nullptr) {
    return transportError(url, "cannot create a transfer");
  }
  cancel.attach([&lib, handle] { lib.multi_wakeup(handle); });
  struct detachOnExit {
    cancellation& cancel;
    ~detachOnExit() { cancel.detach(); }
  } detach{cancel};

  attemptTransfer transfer(lib, handle, sessions->share, handles_->pinned.get(), rootsFile, cancel);
  const urlParts endpoint = target;
  // The endpoint is the user's own choice, so its first hop goes wherever
  // its name leads; only an endpoint on this machine by name may send later
  // hops here.
  const bool endpointHere = isLoopbackHost(endpoint.host);
  std::string current = url;
  urlParts parts = std::move(target);
  httpMethod method = httpMethod::post;
  for (int followed = 0;; ++followed) {
    reach hopReach = reach::anywhere;
    if (followed > 0 && text::asciiLowered(parts.scheme) == "http") {
      // Plain http only to this machine, wherever the name leads.
      hopReach = reach::thisMachineOnly;
    } else if (followed > 0 && !endpointHere) {
      hopReach = reach::offThisMachine;
    }
    TORMEL_TRY_ASSIGN(hopAnswer hop, transfer.run(current, parts, method, body, hopReach));
    if (!isRedirect(hop.status) || hop.location.empty()) {
      return hop.status;
    }
    if (followed == kMaxRedirects) {
      return transportError(hop.location, fmt::format("stopped after {} redirects", kMaxRedirects));
    }
    Result<urlParts> next = parseURL(lib, hop.location);
    if (!next) {
      return transportError(current, next.error().text);
    }
    if (Status allowed = checkRedirect(endpoint, parts, *next); !allowed) {
      return transportError(hop.location, allowed.error().text);
    }
    if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
      method = httpMethod::get;
    }
    current = std::move(hop.location);
    parts = std::move(*next);
  }
}

Result<int> postReport(const std::string& url, const std::string& body, cancellation& cancel,
                       const extraRoots& extra) {
  if (!extra) {
    return transportError(url, extra.error().text);
  }
  const Result<const curl::library*> loaded = curl::shared();
  if (!loaded) {
    return transportError(url, loaded.error().text);
  }
  // Made by the first attempt that found the library. Never destroyed: an
  // attempt may still be running on its own thread when the process ends.
  static uploadClient* const client = new uploadClient(**loaded);
  return client->post(url, body, cancel, extra);
}

Result<int> postReportThrough(const std::string& url, const std::string& body, cancellation& cancel,
                              const Result<curl::library>& loaded) {
  if (!loaded) {
    return transportError(url, loaded.error().text);
  }
  uploadClient client(*loaded);
  return client.post(url, body, cancel);
}

}  // namespace tormel::upload
