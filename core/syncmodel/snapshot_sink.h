// Takes the records of a snapshot one at a time, as a streaming reader
// decodes them, so that a long session never has to be held whole.
#pragma once

#include "core/base/error.h"
#include "core/syncmodel/syncmodel.h"

namespace strovia::syncmodel {

// Records come in the reply's order; an error ends the reading and is
// returned as it is.
class SnapshotSink {
 public:
  virtual ~SnapshotSink() = default;
  virtual base::Status Session(SessionRecord&& r) = 0;
  virtual base::Status Message(MessageRecord&& r) = 0;
  virtual base::Status Chunk(ChunkRecord&& r) = 0;
  virtual base::Status Finding(RedactionFinding&& r) = 0;
};

}  // namespace strovia::syncmodel
