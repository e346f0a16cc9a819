#pragma once

// The store past one machine: PostgreSQL through libpq, the reports in one
// partition per day, each batch one multi-row INSERT ... ON CONFLICT DO
// NOTHING whose RETURNING tells the stored reports from the duplicates.

#include <memory>
#include <string>

#include "base/result.h"
#include "store/store.h"

namespace tormel::collector {

// url: postgresql://... or postgres://... in libpq's form. Connects,
// migrates, and makes the partitions of yesterday to the day after
// tomorrow. The error texts never quote the URL, which may hold a password.
Result<std::unique_ptr<reportStore>> openPostgresStore(const std::string& url);

}  // namespace tormel::collector
