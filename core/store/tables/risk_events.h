// Events classified as risky, and the events of a session as stored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/not_found.h"
#include "core/store/sqlite/reader.h"

namespace strovia::sqlite {

// Events whose risk is "medium", "high" or "critical", newest first (ties
// by id); only those at or after `since` unless it is the zero time;
// limit <= 0 means 50.
base::Result<std::vector<schema::Event>> ListRiskEvents(Store& store, const base::Time& since,
                                                        int64_t limit);
base::Result<int64_t> CountRiskEvents(Store& store);
// One session's events whose risk is neither empty nor "low", oldest first.
base::Result<std::vector<schema::Event>> ListRiskEventsForSession(Store& store,
                                                                  const std::string& session_id);
// Per session named, the count of such events; sessions without any are
// absent. One bound argument per id, so the list is bounded by SQLite's
// limit on arguments.
base::Result<std::map<std::string, int64_t>> CountRiskEventsBySession(
    Store& store, const std::vector<std::string>& session_ids);
// Every event, by session, time and id (for the exporter).
base::Result<std::vector<schema::Event>> ListAllEvents(Store& store);
// One session's events with their columns as stored (type and risk are not
// parsed, so an unclassified event is read too), in no particular order.
// (sessions_read.cpp)
base::Result<std::vector<schema::Event>> ListSessionEventsAsStored(Reader read,
                                                                   const std::string& session_id);

}  // namespace strovia::sqlite
