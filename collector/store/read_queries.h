#pragma once

// The read side's queries, the same SQL in both dialects: each store
// fetches rows as texts over its own connection, and the aggregates are
// assembled from them here once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/store.h"

namespace tormel::collector {

// Rows of texts, every parameter bound as text; a NULL reads as "".
class rowSource {
 public:
  virtual ~rowSource() = default;
  virtual Result<std::vector<std::vector<std::string>>> queryRows(
      const std::string& sql, const std::vector<std::string>& parameters) = 0;
};

// A day as the aggregate tables spell it ("2027-01-04"), checked before it
// reaches a query.
bool isDayText(std::string_view day);

Result<std::vector<dayAggregates>> readAggregatesWith(rowSource& source, std::string_view firstDay,
                                                      std::string_view lastDay);

// The distinct devices with a report at or after the second.
Result<std::uint64_t> devicesSinceWith(rowSource& source, std::int64_t seconds);

}  // namespace tormel::collector
