// The tables of the exported records: the schema's records export by their
// shared table (json_schema.h); the store's review and queue rows, which the
// exports alone write out, are declared here. The JSONL export walks these
// tables and the SQLite export's binds are driven by them.
#pragma once

#include <tuple>

#include "core/base/json/record.h"
#include "core/schema/columns.h"
#include "core/schema/json_schema.h"
#include "core/store/cloudledger/sync_queue.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::exporter {

template <typename T>
struct ExportFields;

template <typename T>
requires requires { json::Record<T>::fields(); }
struct ExportFields<T> : json::Record<T> {};

template <>
struct ExportFields<sqlite::RedactionReview> {
  static constexpr auto fields() {
    using R = sqlite::RedactionReview;
    return std::tuple{
        json::Field{"ID", &R::ID},
        json::Field{"SessionID", &R::SessionID},
        json::Field{"SessionTitle", &R::SessionTitle},
        json::Field{"SourceType", &R::SourceType},
        json::Field{"ChunkID", &R::ChunkID},
        json::Field{"RuleID", &R::RuleID},
        json::Field{"Severity", &R::Severity},
        json::Field{"Span", &R::Span},
        json::Field{"Status", &R::Status},
        json::Field{"CreatedAt", &R::CreatedAt},
        json::Field{"Metadata", &R::Metadata},
    };
  }
};

template <>
struct ExportFields<sqlite::SyncQueueEntry> {
  static constexpr auto fields() {
    using Q = sqlite::SyncQueueEntry;
    return std::tuple{
        json::Field{"ID", &Q::ID},
        json::Field{"Watermark", &Q::Watermark},
        json::Field{"Status", &Q::Status},
        json::Field{"RedactionGate", &Q::RedactionGate},
        json::Field{"SessionCount", &Q::SessionCount},
        json::Field{"ChunkCount", &Q::ChunkCount},
        json::Field{"FindingCount", &Q::FindingCount},
        json::Field{"CreatedAt", &Q::CreatedAt},
        json::Field{"Metadata", &Q::Metadata},
    };
  }
};

static_assert(schema::ListsEveryMember<ExportFields<sqlite::RedactionReview>>(),
              "sqlite::RedactionReview: a member is missing from its export table");
static_assert(schema::ListsEveryMember<ExportFields<sqlite::SyncQueueEntry>>(),
              "sqlite::SyncQueueEntry: a member is missing from its export table");

}  // namespace strovia::exporter
