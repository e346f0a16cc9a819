#pragma once

// The store past one machine: PostgreSQL through libpq, the reports in one
// partition per day, each batch one multi-row INSERT ... ON CONFLICT DO
// NOTHING whose RETURNING tells the stored reports from the duplicates.
// The same store runs on a coordinator whose reports are hash-partitioned
// by device_id into foreign tables on shards (collector/sharding/): the
// INSERT reaches the shards through postgres_fdw, and the day partitions
// are the shards' own, made by the stores opened on them.

#include <memory>
#include <string>

#include "base/result.h"
#include "store/store.h"

namespace tormel::collector {

// url: postgresql://... or postgres://... in libpq's form. Connects,
// migrates, and, where reports is partitioned by day, makes the partitions
// of yesterday to the day after tomorrow. The error texts never quote the URL, which may hold a
// password.
Result<std::unique_ptr<reportStore>> openPostgresStore(const std::string& url);

}  // namespace tormel::collector
