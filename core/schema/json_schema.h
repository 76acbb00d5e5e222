// JSON declarations of the shared records: each is written as one object
// whose keys are the record's field names, in declaration order; times as
// RFC 3339 text; an empty metadata map as null (absent and empty maps are
// alike, and null is what an absent map writes). Decoding follows the
// lenient rules of record.h.
//
// These tables are the one list of each record's fields: the JSONL export
// walks them, and the archive's and the SQLite export's column binds are
// driven by them (see columns.h), and records are compared by them
// (compare.h). A record's member missing from its table stops the build (the
// checks at the end).
#pragma once

#include <tuple>

#include "core/base/json/record.h"
#include "core/schema/columns.h"
#include "core/schema/compare.h"
#include "core/schema/schema.h"

namespace strovia::json {

template <>
struct Record<schema::Session> {
  static constexpr auto fields() {
    using S = schema::Session;
    return std::tuple{
        Field{"ID", &S::ID},
        Field{"SourceType", &S::SourceType},
        Field{"SourceSessionID", &S::SourceSessionID},
        Field{"AccountHint", &S::AccountHint},
        Field{"MachineID", &S::MachineID},
        Field{"ProjectPath", &S::ProjectPath},
        Field{"RepoRemote", &S::RepoRemote},
        Field{"Branch", &S::Branch},
        Field{"Title", &S::Title},
        Field{"Status", &S::Status},
        Field{"StartedAt", &S::StartedAt},
        Field{"UpdatedAt", &S::UpdatedAt},
        Field{"MessageCount", &S::MessageCount},
        Field{"EventCount", &S::EventCount},
        Field{"ContentHash", &S::ContentHash},
        Field{"Metadata", &S::Metadata, kNullWhenEmpty},
    };
  }
};

template <>
struct Record<schema::Message> {
  static constexpr auto fields() {
    using M = schema::Message;
    return std::tuple{
        Field{"ID", &M::ID},
        Field{"SessionID", &M::SessionID},
        Field{"Seq", &M::Seq},
        Field{"Role", &M::Role},
        Field{"Text", &M::Text},
        Field{"CreatedAt", &M::CreatedAt},
        Field{"Metadata", &M::Metadata, kNullWhenEmpty},
    };
  }
};

template <>
struct Record<schema::Event> {
  static constexpr auto fields() {
    using E = schema::Event;
    return std::tuple{
        Field{"ID", &E::ID},
        Field{"SessionID", &E::SessionID},
        Field{"MessageID", &E::MessageID},
        Field{"Type", &E::Type},
        Field{"Command", &E::Command},
        Field{"FilePath", &E::FilePath},
        Field{"Text", &E::Text},
        Field{"Risk", &E::Risk},
        Field{"At", &E::At},
        Field{"Metadata", &E::Metadata, kNullWhenEmpty},
    };
  }
};

template <>
struct Record<schema::Chunk> {
  static constexpr auto fields() {
    using C = schema::Chunk;
    return std::tuple{
        Field{"ID", &C::ID},
        Field{"SessionID", &C::SessionID},
        Field{"Type", &C::Type},
        Field{"Text", &C::Text},
        Field{"MsgStart", &C::MsgStart},
        Field{"MsgEnd", &C::MsgEnd},
        Field{"Symbols", &C::Symbols, kNullWhenEmpty},
        Field{"FilePaths", &C::FilePaths, kNullWhenEmpty},
        Field{"Commands", &C::Commands, kNullWhenEmpty},
        Field{"Metadata", &C::Metadata, kNullWhenEmpty},
    };
  }
};

template <>
struct Record<schema::Artifact> {
  static constexpr auto fields() {
    using A = schema::Artifact;
    return std::tuple{
        Field{"ID", &A::ID},
        Field{"SessionID", &A::SessionID},
        Field{"ContentHash", &A::ContentHash},
        Field{"LocalPath", &A::LocalPath},
        Field{"RemoteKey", &A::RemoteKey},
        Field{"LocalOnly", &A::LocalOnly},
        Field{"Bytes", &A::Bytes},
        Field{"Codec", &A::Codec},
        Field{"CreatedAt", &A::CreatedAt},
        Field{"Metadata", &A::Metadata, kNullWhenEmpty},
    };
  }
};

}  // namespace strovia::json

namespace strovia::schema {

// Two stored copies of an artifact may differ in the time of recording,
// which a rewrite renews; they hold the same artifact.
template <>
struct NotCompared<Artifact> {
  static constexpr auto members() { return std::tuple{&Artifact::CreatedAt}; }
};

}  // namespace strovia::schema

namespace strovia::json {

template <>
struct Record<schema::TextSpan> {
  static constexpr auto fields() {
    using T = schema::TextSpan;
    return std::tuple{Field{"Start", &T::Start}, Field{"End", &T::End}};
  }
};

template <>
struct Record<schema::RedactionFinding> {
  static constexpr auto fields() {
    using R = schema::RedactionFinding;
    return std::tuple{
        Field{"ID", &R::ID},
        Field{"SessionID", &R::SessionID},
        Field{"ChunkID", &R::ChunkID},
        Field{"RuleID", &R::RuleID},
        Field{"Severity", &R::Severity},
        Field{"Span", &R::Span},
        Field{"Status", &R::Status},
        Field{"CreatedAt", &R::CreatedAt},
        Field{"Metadata", &R::Metadata, kNullWhenEmpty},
    };
  }
};

// A member added to a record needs its line in the table above; the exports
// and the archive's binds then follow from the table.
static_assert(schema::ListsEveryMember<Record<schema::Session>>(),
              "schema::Session: a member is missing from its table");
static_assert(schema::ListsEveryMember<Record<schema::Message>>(),
              "schema::Message: a member is missing from its table");
static_assert(schema::ListsEveryMember<Record<schema::Event>>(),
              "schema::Event: a member is missing from its table");
static_assert(schema::ListsEveryMember<Record<schema::Chunk>>(),
              "schema::Chunk: a member is missing from its table");
static_assert(schema::ListsEveryMember<Record<schema::Artifact>>(),
              "schema::Artifact: a member is missing from its table");
static_assert(schema::ListsEveryMember<Record<schema::TextSpan>>(),
              "schema::TextSpan: a member is missing from its table");
static_assert(schema::ListsEveryMember<Record<schema::RedactionFinding>>(),
              "schema::RedactionFinding: a member is missing from its table");

}  // namespace strovia::json
