// Faults that the cloud stand-in injects into its next replies, per endpoint.
//
//   cloud.InjectFault(endpoints::kArtifactsInitiate, Fault::Status(503), 2);
//   cloud.InjectFault(endpoints::kStorageUpload, Fault::Drop());
//   cloud.InjectFault(endpoints::kStorageDownload, Fault::DropAfter(4096));
//   cloud.InjectFault(endpoints::kRecordSnapshot, Fault::Throttle(128 * 1024));
//
// A fault is taken by the next call of its endpoint; several queued for one
// endpoint are taken in order, each for as many calls as it was given.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/time.h"

namespace strovia::fakes {

struct Fault {
  enum class Kind {
    // Answer with Status and the stand-in's error body carrying Code (no
    // code key when Code is empty, so that a client derives one from the
    // status). Nothing else happens: the call changes no state.
    kStatus,
    // Send the status line and headers of a reply that announces a body,
    // then close the connection before any of it: the client sees the
    // transfer break.
    kDrop,
    // Hold the reply for Stall (or until the stand-in stops), then answer
    // the call normally.
    kStall,
    // Calls that hand out signed operations hand them out already expired;
    // a signed URL answers 403 as if its signature had expired.
    kExpire,
    // Answer the call normally, announcing the whole body, but close the
    // connection once Bytes of the body were sent: a transfer that breaks
    // mid-way.
    kDropAfter,
    // Answer the call normally, but hold the reply for Stall (or until the
    // stand-in stops) once Bytes of the body were sent: a server that stops
    // sending mid-way.
    kStallAfter,
    // Answer the call normally, but a session snapshot's reply says that
    // more records follow ("hasMore" true), however it was asked: a cloud
    // that pages in a way the client does not know, or ignores how it is
    // asked to page.
    kMoreFollows,
    // Answer the call normally, but send the body at about Rate bytes a
    // second, in small pieces at a steady pace: a slow link that never
    // stops.
    kThrottle,
    // Answer the call normally, but a ranged request of a reply that can be
    // asked for in parts is answered 206 with the part from 1000 bytes
    // before the byte asked for (or from the start), its Content-Range
    // saying so: a server that rounds a range down.
    kRangeElsewhere,
    // Answer the call normally, but a ranged request is answered 206 with
    // the part asked for of a newer reply (other bytes, another entity tag)
    // whatever its If-Range says: a server that ignores If-Range while the
    // object changed.
    kRangeOfNewer,
  };

  Kind kind = Kind::kStatus;
  int status = 0;
  std::string code{};
  bool retryable = false;
  base::Duration stall = 0;
  int64_t bytes = 0;
  int64_t rate = 0;  // kThrottle: bytes a second, at least 1

  static Fault Status(int status, std::string code = "", bool retryable = false);
  static Fault Drop();
  static Fault Stall(base::Duration d);
  static Fault Expired();
  static Fault DropAfter(int64_t bytes);
  static Fault StallAfter(int64_t bytes, base::Duration d);
  static Fault MoreFollows();
  static Fault Throttle(int64_t bytes_per_second);
  static Fault RangeElsewhere();
  static Fault RangeOfNewer();
  // 429 with the code "quota_exceeded", retryable.
  static Fault QuotaExceeded();
  // 401 with the code "machine_revoked", as the cloud answers a credential
  // of a revoked machine.
  static Fault MachineRevoked();
};

// The faults waiting per endpoint. Not thread-safe: its owner locks.
class FaultQueue {
 public:
  // `times` below 1 counts as 1.
  void Add(std::string_view endpoint, Fault fault, int times);
  // The fault for the next call of `endpoint`, if one waits.
  std::optional<Fault> Take(std::string_view endpoint);
  void Clear() { queues_.clear(); }

 private:
  struct Pending {
    Fault fault;
    int remaining = 1;
  };
  std::map<std::string, std::deque<Pending>, std::less<>> queues_;
};

}  // namespace strovia::fakes
