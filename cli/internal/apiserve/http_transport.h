// The HTTP transport under the local API's listener, and the loadable module
// that holds it. The transport (Boost.Beast's parser over Boost.Asio) runs
// on the shared C++ runtime; only the serving commands need it, so it lives
// in a module beside the executable that the listener opens when it first
// starts, and every other command starts without it.
//
// The executable carries its own copy of the C++ runtime and of our
// libraries, the module the shared one: so the two meet only through the
// plain C types below. No C++ object, allocation or exception crosses; each
// side frees what it made.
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

// What the module's calls and callbacks answer, where an int says yes or no.
enum {
  STROVIA_HTTP_FAILED = 0,  // adopt, listen: it could not be done
  STROVIA_HTTP_DONE = 1,
};
enum {
  STROVIA_HTTP_STOPPED = 0,  // is_running
  STROVIA_HTTP_RUNNING = 1,
};
enum {
  STROVIA_HTTP_SINK_STOP = 0,  // a body sink's take: read no more
  STROVIA_HTTP_SINK_MORE = 1,
};
enum {
  STROVIA_HTTP_CLIENT_GONE = 0,  // a chunk sink's write: the client is gone
  STROVIA_HTTP_SENT = 1,
};
// bind's answer when it could not bind.
enum { STROVIA_HTTP_BIND_FAILED = -1 };
// A peer's account when the socket's owner is not known.
#define STROVIA_HTTP_ACCOUNT_UNKNOWN ((int64_t)-1)

// Takes the body in pieces; returns STROVIA_HTTP_SINK_STOP to stop reading.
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

// What reading a request body came to.
enum {
  STROVIA_HTTP_READ_UNREADABLE = 0,  // the sink refused, bad framing, or time ran out
  STROVIA_HTTP_READ_WHOLE = 1,       // read whole into the sink
  STROVIA_HTTP_READ_TOO_LONG = 2,    // longer than asked for
  STROVIA_HTTP_READ_NOT_IN_YET = 3,  // served again once the transport has it
  STROVIA_HTTP_READ_BUSY = 4,        // never began: other bodies held the memory
};

// The request body, still on the connection: nothing of it has been read
// when the serve call starts.
struct StroviaHttpBodySource {
  void* self;
  // Reads the body (chunked framing removed; nothing decoded) into the sink,
  // at most max_wire bytes of it, and tells how that went: WHOLE when the
  // whole body was read; TOO_LONG when it is longer than max_wire;
  // UNREADABLE when it stopped otherwise: the sink refused more or the
  // framing was bad; NOT_IN_YET when the body is not in yet: the handler
  // returns at once, its reply is dropped, and the request is served again,
  // from its header, once the transport has read the body (holding no
  // worker meanwhile; a client that asked for "100 Continue" gets it then).
  // A body not whole read_timeout_usec after it was first asked for is
  // served again with UNREADABLE (or BUSY when by then it had not begun to
  // be read, for want of the memory other bodies held), and the connection
  // ends after. Once per serve; the connection is closed after the reply
  // unless the whole body was read.
  int (*read)(void* self, size_t max_wire, StroviaHttpBodySink sink);
};

// One request as the transport parsed it; valid during the serve call.
struct StroviaHttpRequest {
  StroviaHttpBytes method;
  StroviaHttpBytes target;  // as received, with the query
  const StroviaHttpField* headers;
  size_t header_count;
  StroviaHttpBytes remote_addr;
  int remote_port;
  StroviaHttpBytes local_addr;
  int local_port;
  // The user id that owns the client's socket, learned once per connection
  // through peer_accounts; STROVIA_HTTP_ACCOUNT_UNKNOWN when unknown.
  int64_t peer_account;
  int body_framing;      // STROVIA_HTTP_BODY_*
  uint64_t body_length;  // for STROVIA_HTTP_BODY_LENGTH
  StroviaHttpBodySource body;
};

// The transport's end of a streamed reply body.
struct StroviaHttpChunkSink {
  void* self;
  // Sends one piece, waiting until the client has taken it in (within the
  // write timeout); STROVIA_HTTP_CLIENT_GONE once the client is gone.
  int (*write)(void* self, const char* data, size_t size);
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
  // A reply to HEAD never runs it. It runs on a worker thread.
  void (*stream)(struct StroviaHttpReply* reply, StroviaHttpChunkSink* sink);
  // Called (from the transport's own thread) when the client of a stream
  // sent in chunks closes its end while the stream runs; may be null.
  void (*client_gone)(struct StroviaHttpReply* reply);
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
  int64_t account;  // set by peer_accounts: a user id, or STROVIA_HTTP_ACCOUNT_UNKNOWN
};

struct StroviaHttpHandler {
  void* self;
  // Called on the transport's threads; never returns null.
  StroviaHttpReply* (*serve)(void* self, const StroviaHttpRequest* request);
  // Tells who owns each client, once per connection when it is accepted;
  // called on the threads that accept connections, several at once. Null:
  // every client counts as one unknown account.
  void (*peer_accounts)(void* self, StroviaHttpPeer* peers, size_t count);
};

struct StroviaHttpOptions {
  int ipv6;
  // A request's line and header must be in this long after its first byte;
  // a body asked for, this long after it was asked for; every piece of a
  // reply must be taken by the client this long after it was sent.
  int64_t read_timeout_usec;
  int64_t write_timeout_usec;
  // A connection waiting for its next request is closed after this long.
  int64_t idle_timeout_usec;
  // Requests served on one connection; the last goes out with "Connection:
  // close" and the connection ends after it.
  size_t keep_alive_requests;
  // Most bytes of request bodies held at once over all connections (0: 40
  // MiB), from before a body's first byte is parsed until its handler is
  // done with it; a body waits for its share without reading.
  size_t body_buffer_bytes;
  // Workers; of them, those that requests of other accounts than
  // serving_account may hold at once (0: three quarters, at least one).
  size_t threads;
  size_t others_threads;
  // Most bytes of a request line and header together; past it the request
  // is answered 431 and the connection closed.
  size_t header_max_bytes;
  // Connections waiting for a request (or for a worker) that one account
  // may hold, and that all accounts but serving_account hold together; past
  // either the oldest of them is closed. 0: the defaults (64 and 256).
  size_t header_per_account;
  size_t header_others_total;
  int64_t serving_account;
};

struct StroviaHttpServer;

// The module's functions.
// One thread (the one that calls listen) parses and writes for every
// connection, asynchronously, and a few more accept connections and learn
// their owners; `threads` workers serve requests whose header is in, so a
// slow client holds no worker. A streamed reply holds its worker, and counts
// against its account's share, until its last byte is sent. Requests of accounts other
// than serving_account hold at most others_threads of the workers at once;
// the others wait, holding no thread, up to the read timeout.
struct StroviaHttpModule {
  // Null when the server could not be made. The handler must outlive it.
  StroviaHttpServer* (*create)(const StroviaHttpOptions* options, StroviaHttpHandler handler);
  // Binds host:port (port 0: any free port). The bound port, or -1 with the
  // STROVIA_HTTP_BIND_FAILED with the errno of the failure in *error (0
  // when the transport gave none).
  int (*bind)(StroviaHttpServer* server, const char* host, int port, int* error);
  // Serves a connected stream socket as if accepted (the server owns it from
  // now on); STROVIA_HTTP_FAILED when it cannot. Before or during listen.
  int (*adopt)(StroviaHttpServer* server, int socket);
  // Accepts and serves connections until stop; STROVIA_HTTP_FAILED when
  // accepting failed.
  int (*listen)(StroviaHttpServer* server);
  int (*is_running)(StroviaHttpServer* server);
  void (*stop)(StroviaHttpServer* server);
  // REQUIRES: listen is not running.
  void (*destroy)(StroviaHttpServer* server);
};

// The module's entry point. Its name carries a version that changes with any
// change to the types above, so a stale module is refused, not run.
const StroviaHttpModule* strovia_http_module_v5(void);
#define STROVIA_HTTP_MODULE_SYMBOL "strovia_http_module_v5"

}  // extern "C"
