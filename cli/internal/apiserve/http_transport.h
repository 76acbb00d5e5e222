// The HTTP transport under the local API's listener, and the loadable module
// that holds it. The transport library (cpp-httplib) brings OpenSSL's TLS
// library, zlib, brotli and the shared C++ runtime, and initialises OpenSSL
// when it is loaded; only the serving commands need it, so it lives in a
// module beside the executable that the listener opens when it first starts,
// and every other command starts without it.
//
// The executable carries its own copy of the C++ runtime and of our
// libraries, the module (through the transport library) the shared one: so
// the two meet only through the plain C types below. No C++ object,
// allocation or exception crosses; each side frees what it made.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

struct StroviaHttpBytes {
  const char* data;
  size_t size;
};

struct StroviaHttpField {
  StroviaHttpBytes name;
  StroviaHttpBytes value;
};

// Takes the body in pieces; returns 0 to stop reading.
struct StroviaHttpBodySink {
  void* self;
  int (*take)(void* self, const char* data, size_t size);
};

// How the request's header frames its body.
enum {
  STROVIA_HTTP_BODY_NONE = 0,     // neither Content-Length nor Transfer-Encoding: empty
  STROVIA_HTTP_BODY_LENGTH = 1,   // Content-Length: body_length bytes
  STROVIA_HTTP_BODY_CHUNKED = 2,  // Transfer-Encoding: chunked
  STROVIA_HTTP_BODY_INVALID = 3,  // a framing that cannot be read safely
};

// The request body, still on the connection: nothing of it has been read
// when the serve call starts.
struct StroviaHttpBodySource {
  void* self;
  // Reads the body (framing and content coding removed) into the sink, taking
  // at most max_wire bytes from the connection; a client that asked for
  // "100 Continue" gets it now. 1 when the whole body was read; 2 when
  // reading stopped at max_wire; 0 when it stopped otherwise: the sink
  // refused more, the framing was bad or the connection failed; 3 when the
  // body (or its first MiB) is not in yet: the handler returns at once, its
  // reply is dropped, and the request is served again, from its header,
  // once the transport has gathered that much (holding no worker); the
  // connection is closed at the body's deadline, read_timeout_usec after it
  // was first asked for, by which a second serve reads the rest too. Once
  // per serve; the connection is closed after
  // the reply unless the whole body was read.
  int (*read)(void* self, size_t max_wire, StroviaHttpBodySink sink);
};

// One request as the transport parsed it; valid during the serve call.
struct StroviaHttpRequest {
  StroviaHttpBytes method;
  StroviaHttpBytes path;           // percent-decoded
  StroviaHttpBytes target;         // as received, with the query
  const StroviaHttpField* params;  // query values, percent-decoded
  size_t param_count;
  const StroviaHttpField* headers;
  size_t header_count;
  StroviaHttpBytes remote_addr;
  int remote_port;
  StroviaHttpBytes local_addr;
  int local_port;
  int body_framing;      // STROVIA_HTTP_BODY_*
  uint64_t body_length;  // for STROVIA_HTTP_BODY_LENGTH
  StroviaHttpBodySource body;
};

// The transport's end of a streamed reply body.
struct StroviaHttpChunkSink {
  void* self;
  // Sends one chunk; 0 once the client is gone.
  int (*write)(void* self, const char* data, size_t size);
  // The connection's socket, to watch for the client going away between
  // writes (never read from or written to directly).
  int socket;
};

// A reply the handler made. The transport reads it, and calls release once
// it is sent (for a streamed reply, after the stream ended).
struct StroviaHttpReply {
  int status;
  const StroviaHttpField* headers;
  size_t header_count;
  StroviaHttpBytes body;
  // Non-null: the body is produced by stream, sent as content_type: in
  // chunks when stream_length is negative, else with that Content-Length
  // (the stream writes exactly that many bytes; fewer end the connection).
  // A reply to HEAD never runs it.
  void (*stream)(struct StroviaHttpReply* reply, StroviaHttpChunkSink* sink);
  int64_t stream_length;
  StroviaHttpBytes content_type;
  void (*release)(struct StroviaHttpReply* reply);
};

// The two ends of an accepted connection, and the account that owns the
// client's socket as the handler tells it.
struct StroviaHttpPeer {
  StroviaHttpBytes remote_addr;
  int remote_port;
  StroviaHttpBytes local_addr;
  int local_port;
  int64_t account;  // set by peer_accounts: a user id, or -1 when unknown
};

struct StroviaHttpHandler {
  void* self;
  // Called on the transport's threads; never returns null.
  StroviaHttpReply* (*serve)(void* self, const StroviaHttpRequest* request);
  // Tells who owns each client, for the caps on connections still waiting
  // for their header; called on the accepting thread, only once a cap may
  // apply. Null: every client counts as one unknown account.
  void (*peer_accounts)(void* self, StroviaHttpPeer* peers, size_t count);
};

struct StroviaHttpOptions {
  int ipv6;
  int64_t read_timeout_usec;
  int64_t keep_alive_timeout_sec;
  size_t payload_max_length;
  // Most bytes of request bodies gathered at once over all connections
  // (0: the transport's default, 40 MiB); a request body must be whole
  // within read_timeout_usec after its handler asked for it.
  size_t body_buffer_bytes;
  size_t threads;
  // Of the workers, those that requests of other accounts than
  // serving_account may hold at once; 0: three quarters (at least one).
  size_t others_threads;
  // Most bytes of a request line and header together; past it the
  // connection is dropped.
  size_t header_max_bytes;
  // Connections still waiting for their header (or for the next request on
  // a kept-alive connection) that one account may hold, and that all
  // accounts but serving_account hold together; past either the oldest of
  // them is closed. 0: the transport's defaults (64 and 256).
  size_t header_per_account;
  size_t header_others_total;
  int64_t serving_account;
};

struct StroviaHttpServer;

// The module's functions.
// The transport accepts, and reads every request's header, on the thread
// that calls listen; `threads` workers serve requests whose header is in, so
// a slow client holds no worker before its header is complete. Requests of
// accounts other than serving_account hold at most others_threads of the
// workers at once. Accepted sockets have TCP_NODELAY set. A
// reply's every write must be taken by the client within the write timeout,
// else the connection is closed.
struct StroviaHttpModule {
  // Null when the server could not be made. The handler must outlive it.
  StroviaHttpServer* (*create)(const StroviaHttpOptions* options, StroviaHttpHandler handler);
  // Binds host:port (port 0: any free port). The bound port, or -1 with the
  // errno of the failure in *error (0 when the transport gave none).
  int (*bind)(StroviaHttpServer* server, const char* host, int port, int* error);
  // Accepts and serves connections until stop; 0 when accepting failed.
  int (*listen)(StroviaHttpServer* server);
  int (*is_running)(StroviaHttpServer* server);
  void (*stop)(StroviaHttpServer* server);
  // REQUIRES: listen is not running.
  void (*destroy)(StroviaHttpServer* server);
};

// The module's entry point. Its name carries a version that changes with any
// change to the types above, so a stale module is refused, not run.
const StroviaHttpModule* strovia_http_module_v4(void);
#define STROVIA_HTTP_MODULE_SYMBOL "strovia_http_module_v4"

}  // extern "C"
