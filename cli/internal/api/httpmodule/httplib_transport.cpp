// The local API's HTTP transport on cpp-httplib, built as the module that
// the listener loads (and linked straight into test programs). It knows only
// the C types of http_transport.h.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "cli/internal/api/http_transport.h"

struct StroviaHttpServer {
  httplib::Server http;
};

namespace {

StroviaHttpBytes Bytes(const std::string& s) { return {s.data(), s.size()}; }
std::string String(StroviaHttpBytes b) { return std::string(b.data, b.size); }

template <typename Map>
std::vector<StroviaHttpField> Fields(const Map& in) {
  std::vector<StroviaHttpField> out;
  out.reserve(in.size());
  for (const auto& [k, v] : in) out.push_back({Bytes(k), Bytes(v)});
  return out;
}

// Worker threads are made with SIGPIPE blocked, so a write to a vanished
// client fails with EPIPE instead of ending the process.
httplib::TaskQueue* NewPipeSafePool(size_t threads) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  auto* pool = new httplib::ThreadPool(threads);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return pool;
}

int WriteChunk(void* self, const char* data, size_t size) {
  return static_cast<httplib::DataSink*>(self)->write(data, size) ? 1 : 0;
}

void Serve(StroviaHttpHandler handler, const httplib::Request& in, httplib::Response& out) {
  const std::vector<StroviaHttpField> params = Fields(in.params);
  const std::vector<StroviaHttpField> headers = Fields(in.headers);
  StroviaHttpRequest request{};
  request.method = Bytes(in.method);
  request.path = Bytes(in.path);
  request.target = Bytes(in.target);
  request.params = params.data();
  request.param_count = params.size();
  request.headers = headers.data();
  request.header_count = headers.size();
  request.remote_addr = Bytes(in.remote_addr);
  request.remote_port = in.remote_port;
  request.local_addr = Bytes(in.local_addr);
  request.local_port = in.local_port;
  request.body = Bytes(in.body);

  // Released once sent: at once, or when the transport drops the stream.
  std::shared_ptr<StroviaHttpReply> reply(handler.serve(handler.self, &request),
                                          [](StroviaHttpReply* r) { r->release(r); });
  out.status = reply->status;
  for (size_t i = 0; i < reply->header_count; ++i) {
    out.headers.emplace(String(reply->headers[i].name), String(reply->headers[i].value));
  }
  if (reply->stream == nullptr) {
    out.body = String(reply->body);
    return;
  }
  out.set_chunked_content_provider(String(reply->content_type),
                                   [reply](size_t, httplib::DataSink& sink) {
                                     StroviaHttpChunkSink chunks{&sink, WriteChunk};
                                     reply->stream(reply.get(), &chunks);
                                     sink.done();
                                     return true;
                                   });
}

StroviaHttpServer* Create(const StroviaHttpOptions* options, StroviaHttpHandler handler) {
  // No exception leaves the module: the caller takes null as a failure.
  try {
    auto server = std::make_unique<StroviaHttpServer>();
    httplib::Server& http = server->http;
    http.set_address_family(options->ipv6 != 0 ? AF_INET6 : AF_INET);
    http.set_read_timeout(std::chrono::microseconds(options->read_timeout_usec));
    http.set_keep_alive_timeout(static_cast<time_t>(options->keep_alive_timeout_sec));
    http.set_payload_max_length(options->payload_max_length);
    // The transport's default adds SO_REUSEPORT, which would let a second
    // server share the port instead of failing with "address already in use".
    http.set_socket_options([](int sock) {
      int yes = 1;
      (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const size_t threads = options->threads;
    http.new_task_queue = [threads] { return NewPipeSafePool(threads); };
    auto serve = [handler](const httplib::Request& in, httplib::Response& out) { Serve(handler, in, out); };
    // Every path of every method: the router, not the transport, decides.
    const char* every_path = "[\\s\\S]*";
    http.Get(every_path, serve);
    http.Post(every_path, serve);
    http.Put(every_path, serve);
    http.Patch(every_path, serve);
    http.Delete(every_path, serve);
    http.Options(every_path, serve);
    return server.release();
  } catch (...) {
    return nullptr;
  }
}

int Bind(StroviaHttpServer* server, const char* host, int port, int* error) {
  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = server->http.bind_to_any_port(host);
    if (bound <= 0) bound = -1;
  } else if (server->http.bind_to_port(host, port)) {
    bound = port;
  }
  *error = bound < 0 ? errno : 0;
  return bound;
}

int Listen(StroviaHttpServer* server) { return server->http.listen_after_bind() ? 1 : 0; }
int IsRunning(StroviaHttpServer* server) { return server->http.is_running() ? 1 : 0; }
void Stop(StroviaHttpServer* server) { server->http.stop(); }
void Destroy(StroviaHttpServer* server) { delete server; }

const StroviaHttpModule kModule = {Create, Bind, Listen, IsRunning, Stop, Destroy};

}  // namespace

extern "C" __attribute__((visibility("default"))) const StroviaHttpModule* strovia_http_module_v1(void) {
  return &kModule;
}
