// The daemon's cloud work beside its capture: one thread of its own runs a
// round of cloud work (upload drain, storage optimization, heartbeat) when a
// capture pass asks for one, so that no cloud call, however slow, delays the
// next capture pass.
//
//   backgroundCloudWork cloud(ctx, [&](const base::Context& c, const capture::ReconcileSummary& s)
//   {
//     return pass.cloudRound(c, s);
//   }, base::kSecond);
//   for (;;) {                       // the capture loop
//     capture();
//     cloud.Offer(summary);          // starts a round unless one still runs
//     record(cloud.Latest());        // the last round that ended
//   }
//
// A pass waits for the round it started at most `grace` (so that a quick
// round is recorded by the pass that asked for it); a round that takes
// longer is recorded by a later pass, and passes that come while it runs
// start nothing. The round's own calls are bounded (daemon_cloud.h); it ends
// early when the thread's context is cancelled, which the destructor does
// (and the parent context's cancellation does too).
//
// Thread-safety: Offer and Latest are called from one thread (the capture
// loop's); the round runs on the worker thread only, one at a time.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/base/context.h"
#include "core/base/time.h"
#include "core/capture/reconciler.h"
#include "core/schema/schema.h"

namespace strovia::daemon {

// What a round of cloud work leaves for the pass that records it.
struct CloudRoundOutcome {
  schema::StringMap Metadata;             // the uploader's keys and "cloud_heartbeat"
  std::optional<std::string> StatusLine;  // the uploader's status line
  std::string Out;                        // lines the round printed, for standard output
  std::string Err;                        // and for standard error
  bool UploadFailed = false;              // the drain recorded a failed upload
};

class backgroundCloudWork {
 public:
  using Round =
      std::function<CloudRoundOutcome(const base::Context&, const capture::ReconcileSummary&)>;

  // Starts the worker thread, whose context is a child of `parent`.
  backgroundCloudWork(const base::Context& parent, Round round, base::Duration grace);
  // Cancels a round in flight and waits for the thread to end.
  ~backgroundCloudWork();
  backgroundCloudWork(const backgroundCloudWork&) = delete;
  backgroundCloudWork& operator=(const backgroundCloudWork&) = delete;

  // Starts a round with this pass's summary unless one is running, and then
  // waits at most the grace for it to end. Never starts a round once the
  // context is done.
  void Offer(const capture::ReconcileSummary& summary);

  // The outcome of the last round that ended; its Out and Err are handed
  // over once (empty on later calls). Nullopt before the first round ends.
  std::optional<CloudRoundOutcome> Latest();

  // Whether a round is running now.
  bool Busy();

 private:
  void run();

  base::Context ctx_;
  Round round_;
  base::Duration grace_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::optional<capture::ReconcileSummary> next_;  // a round asked for, not started
  bool running_ = false;
  int64_t finished_ = 0;  // rounds ended so far
  std::optional<CloudRoundOutcome> latest_;
  std::thread thread_;
};

}  // namespace strovia::daemon
