// Rows as the source-native snapshots carry them, and back.
#pragma once

#include <map>
#include <string>

#include "core/base/error.h"
#include "core/base/json/value.h"
#include "core/base/json/writer.h"
#include "core/parsers/dbwalk/value.h"

namespace strovia::parsers::dbwalk {

// Writes `row` as one JSON object with every key of the row in ascending
// byte order: NULL as null, an integer as a JSON integer, a float in the
// writer's float layout, text and bytes as strings (bytes that are not UTF-8
// become U+FFFD), a boolean as itself, a kept JSON list or object as it was.
// A float that is not finite fails the writer (its status says so).
void WriteRow(json::Writer& w, const Row& row);

// A row rebuilt from a snapshot's JSON object, keys in document order (a later
// duplicate key wins). Numbers come back as the kinds the database delivered:
// an integer literal that fits in 64 bits as an integer, any other number as
// a float, so that every reading rule gives the replay what it gave the walk.
// A JSON list or object is kept as its JSON text. Not an object: an empty row.
Row RowFromJSON(const json::Value& object);
// The same for an object a record decoder has already split into members
// (keys in ascending order).
Row RowFromJSON(const std::map<std::string, json::Value>& members);
// One value of such a row.
Value ValueFromJSON(const json::Value& v);

}  // namespace strovia::parsers::dbwalk
