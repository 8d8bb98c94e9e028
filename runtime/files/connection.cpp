/*
 * Keeps the program's network handles in three lists: a handle entry points either to a connection
 * info (a listening host) or to a stream record that points in turn to its info, and the info
 * holds the socket. Opening splits a "protocol:port[:host]" name, asks the replaceable socket
 * layer for a socket and builds these records; closing takes them down through the same layer and
 * then removes the handle. The program-facing open, address and connected entries turn list
 * indexes into negative handles by bitwise complement and return early while an error is pending.
 * The default layer here makes no sockets, so opens answer 0.
 */
#include "runtime/files/connection.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/handle_list.h"
#include "runtime/core/number_read.h"
#include "runtime/core/numeric.h"
#include "runtime/core/string_engine.h"
#include "runtime/host/host.h"

// All three lists are null until connection_lists_make; handle_at and net_open then treat every
// index as naming no connection.
HandleList* connection_handles = nullptr;
HandleList* stream_records = nullptr;
HandleList* connection_infos = nullptr;
// 0 means no link; -1 means the next client open claims the link and records its index here; a
// positive value is that index, which connection_close_all leaves open.
int32_t ide_link_handle = 0;

namespace {

// Only ever goes from 0 to 1; net_init_once reports the value it had before.
int32_t net_started = 0;

// ---- this build's socket layer: no sockets ----

SocketRecord* none_listen(int32_t) {
  net_init_once();
  return nullptr;
}
SocketRecord* none_connect(const char*, int32_t) {
  net_init_once();
  return nullptr;
}
SocketRecord* none_accept(SocketRecord*) { return nullptr; }
void none_send(SocketRecord*, const uint8_t*, int64_t) {}
void none_receive(StreamRecord*) {}
int32_t none_connected(SocketRecord*) { return 0; }
// Releases the host name and the record with std::free; a null record is ignored.
void none_free(SocketRecord* s) {
  if (!s) return;
  std::free(s->host_name);
  std::free(s);
}

constexpr NetSocketLayer no_sockets = {none_listen, none_connect, none_accept, none_send,
                                       none_receive, none_connected, none_free};

ConnectionHandle* handle_at(int64_t index) {
  // Index 0 and below never name an entry, so a non-negative handle, which connection_index_of
  // maps to 0, finds nothing here.
  if (!connection_handles || index <= 0) return nullptr;
  return static_cast<ConnectionHandle*>(list_get(connection_handles, index));
}

// The parts of a name split at every ":".
std::vector<std::string> name_parts(const StringDescriptor* name) {
  // Starts with one empty part, so a name without ':' gives one part and an empty name one empty
  // part; "TCP/IP:80:host" gives three.
  std::vector<std::string> parts(1);
  for (int32_t i = 0; i < name->length; i++) {
    const char c = char(name->data[i]);
    if (c == ':') parts.emplace_back();
    else parts.back() += c;
  }
  return parts;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// The port of a name's second part, rounded and saturated to 32 bits.
int32_t port_of(const std::string& text) {
  // E.g. "80" gives 80 and "1e12" saturates to INT32_MAX; a NaN result gives port 0.
  const long double v = number_parse_text_bytes(reinterpret_cast<const uint8_t*>(text.data()),
                                                int64_t(text.size()));
  const double d = double(v);
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return round_double_to_int32(d);
}

// A stream handle (and its records) over a socket.
int64_t stream_add(SocketRecord* socket, uint8_t role, int32_t port) {
  // Adds one entry to each list and links them handle to stream to info; the stream starts with no
  // buffer, and clients keep their port while accepted streams record 0.
  const int64_t h = list_add(connection_handles);
  const int64_t s = list_add(stream_records);
  const int64_t c = list_add(connection_infos);
  auto* info = static_cast<ConnectionInfo*>(list_get(connection_infos, c));
  *info = ConnectionInfo{NET_PROTOCOL_TCP, role, socket, port};
  auto* stream = static_cast<StreamRecord*>(list_get(stream_records, s));
  *stream = StreamRecord{nullptr, 0, 0, 0, NET_STREAM_NETWORK, info};
  auto* handle = static_cast<ConnectionHandle*>(list_get(connection_handles, h));
  *handle = ConnectionHandle{NET_HANDLE_STREAM, stream};
  return h;
}

void info_free(ConnectionInfo* info) {
  // Only TCP infos have a socket to release through the layer; the info entry is then found by its
  // address and removed.
  if (info->protocol == NET_PROTOCOL_TCP) net_socket_layer.free(info->socket);
  info->socket = nullptr;
  list_remove(connection_infos, list_index_of(connection_infos, info));
}

// The public entries' mapping of the open core's answer to a handle.
int32_t handle_of_index(int64_t index, int32_t error) {
  // Negative means a bad name or handle and raises the given error; 0 (no socket) and indexes too
  // large for 32 bits give handle 0 without an error. E.g. index 1 gives ~1 = -2, and
  // connection_index_of(-2) gives back 1.
  if (index < 0) {
    error_raise(error);
    return 0;
  }
  if (index == 0 || index > INT32_MAX) return 0;
  return ~int32_t(index);
}

}  // namespace

NetSocketLayer net_socket_layer = no_sockets;

// Puts the no-socket layer back after another one was installed.
void net_socket_layer_reset() { net_socket_layer = no_sockets; }

int32_t net_init_once() {
  const int32_t previous = net_started;
  net_started = 1;
  return previous;
}

void connection_lists_make() {
  // Frees any lists made earlier, then starts empty ones with the link state at 0.
  for (HandleList* list : {connection_handles, stream_records, connection_infos})
    if (list) list_free(list);
  connection_handles = list_new(sizeof(ConnectionHandle));
  stream_records = list_new(sizeof(StreamRecord));
  connection_infos = list_new(sizeof(ConnectionInfo));
  ide_link_handle = 0;
}

void ide_link_handle_reset() {
  // Only a link that was made (a positive index) is opened up for claiming again; 0 and -1 stay as
  // they are.
  if (ide_link_handle > 0) ide_link_handle = -1;
}

int32_t ide_link_handle_get() { return ide_link_handle; }

int64_t net_open(int32_t kind, const StringDescriptor* name, int64_t host_index) {
  // Answers an index above 0 on success, 0 when there are no lists or no socket, and -1 for a
  // malformed name or a host handle of the wrong kind.
  if (!connection_handles) return 0;
  if (kind == NET_OPEN_ACCEPT) {
    ConnectionHandle* host = handle_at(host_index);
    if (!host || host->kind != NET_HANDLE_HOST) return -1;
    auto* info = static_cast<ConnectionInfo*>(host->object);
    SocketRecord* socket = net_socket_layer.accept(info->socket);
    if (!socket) return 0;
    return stream_add(socket, NET_ROLE_ACCEPTED, 0);
  }
  const std::vector<std::string> parts = name_parts(name);
  if (parts.size() < 2) return -1;
  const std::string protocol = upper(parts[0]);
  // The link protocol name is accepted only while ide_link_handle is -1; its port and host are
  // read just like TCP/IP's.
  const bool link = protocol == "LORQIDE" && ide_link_handle == -1;
  if (protocol != "TCP/IP" && !link) return -1;
  const int32_t port = port_of(parts[1]);
  if (kind == NET_OPEN_CLIENT) {
    // A client needs exactly protocol, port and host.
    if (parts.size() != 3) return -1;
    SocketRecord* socket = net_socket_layer.connect(parts[2].c_str(), port);
    if (!socket) return 0;
    const int64_t index = stream_add(socket, NET_ROLE_CLIENT, port);
    // Whichever client is opened first while a link is awaited becomes the link, under either
    // protocol name.
    if (ide_link_handle == -1 && index <= INT32_MAX) ide_link_handle = int32_t(index);
    return index;
  }
  // A host needs exactly protocol and port.
  if (parts.size() != 2) return -1;
  SocketRecord* socket = net_socket_layer.listen(port);
  if (!socket) return 0;
  // A host gets a handle and an info but no stream record.
  const int64_t h = list_add(connection_handles);
  const int64_t c = list_add(connection_infos);
  auto* info = static_cast<ConnectionInfo*>(list_get(connection_infos, c));
  *info = ConnectionInfo{NET_PROTOCOL_TCP, NET_ROLE_HOST, socket, port};
  auto* handle = static_cast<ConnectionHandle*>(list_get(connection_handles, h));
  *handle = ConnectionHandle{NET_HANDLE_HOST, info};
  return h;
}

int32_t net_open_client(StringDescriptor* name) {
  if (error_is_pending()) return 0;
  return handle_of_index(net_open(NET_OPEN_CLIENT, name, 0), ERR_ILLEGAL_FUNCTION_CALL);
}

int32_t net_open_host(StringDescriptor* name) {
  if (error_is_pending()) return 0;
  return handle_of_index(net_open(NET_OPEN_HOST, name, 0), ERR_ILLEGAL_FUNCTION_CALL);
}

int32_t net_open_connection(int32_t host_handle) {
  if (error_is_pending()) return 0;
  // A non-negative handle decodes to index 0, which handle_at rejects, so net_open answers -1 and
  // ERR_INVALID_HANDLE is raised.
  return handle_of_index(net_open(NET_OPEN_ACCEPT, nullptr, connection_index_of(host_handle)),
                         ERR_INVALID_HANDLE);
}

// The inverse of handle_of_index: -2 gives 1, while 0 and positive numbers give 0, which names no
// connection.
int64_t connection_index_of(int32_t handle) { return handle < 0 ? int64_t(~handle) : 0; }

StringDescriptor* net_connection_address(int32_t handle) {
  if (error_is_pending()) return string_new(0, true);
  const ConnectionHandle* h = handle_at(connection_index_of(handle));
  std::string text;
  if (h && h->kind == NET_HANDLE_HOST) {
    const auto* info = static_cast<const ConnectionInfo*>(h->object);
    if (info->protocol == NET_PROTOCOL_TCP) {
      // Each call for a host handle performs a full public-address lookup over the network; an
      // empty answer falls back to the loopback address.
      StringDescriptor* address = net_public_address_lookup();
      std::string public_address(reinterpret_cast<const char*>(address->data), size_t(address->length));
      string_free(address);
      text = "TCP/IP:" + std::to_string(info->port) + ":" +
             (public_address.empty() ? std::string("127.0.0.1") : public_address);
    }
  } else if (h && h->kind == NET_HANDLE_STREAM) {
    const auto* stream = static_cast<const StreamRecord*>(h->object);
    const ConnectionInfo* info = stream->connection;
    if (stream->stream_kind == NET_STREAM_NETWORK && info && info->protocol == NET_PROTOCOL_TCP &&
        info->socket && (info->role == NET_ROLE_CLIENT || info->role == NET_ROLE_ACCEPTED)) {
      const SocketRecord* s = info->socket;
      text = "TCP/IP:" + std::to_string(s->port) + ":";
      if (info->role == NET_ROLE_CLIENT) {
        if (s->host_name) text += s->host_name;
      } else {
        for (int i = 0; i < 4; i++) text += (i ? "." : "") + std::to_string(s->address[i]);
      }
    }
  }
  // Any other handle, a stream whose socket is gone, or a host that is not TCP produces no text
  // and raises ERR_BAD_FILE_NUMBER.
  if (text.empty()) {
    error_raise(ERR_BAD_FILE_NUMBER);
    return string_new(0, true);
  }
  return string_new_copy(text.data(), uint32_t(text.size()));
}

int32_t net_connected(int32_t handle) {
  if (error_is_pending()) return 0;
  const ConnectionHandle* h = handle_at(connection_index_of(handle));
  if (h && h->kind == NET_HANDLE_HOST) {
    const auto* info = static_cast<const ConnectionInfo*>(h->object);
    // A listening TCP host always reports itself connected (-1).
    if (info->protocol == NET_PROTOCOL_TCP) return -1;
  } else if (h && h->kind == NET_HANDLE_STREAM) {
    const auto* stream = static_cast<const StreamRecord*>(h->object);
    if (stream->stream_kind == NET_STREAM_NETWORK && stream->connection &&
        stream->connection->protocol == NET_PROTOCOL_TCP)
      return net_socket_layer.connected(stream->connection->socket) ? -1 : 0;
  }
  error_raise(ERR_BAD_FILE_NUMBER);
  return 0;
}

void stream_record_free(StreamRecord* stream) {
  // The buffer is freed only when its capacity is non-zero; the counters are zeroed before the
  // entry is removed.
  if (stream->capacity) std::free(stream->buffer);
  stream->buffer = nullptr;
  stream->buffered = stream->capacity = 0;
  list_remove(stream_records, list_index_of(stream_records, stream));
}

void net_handle_close(int64_t index) {
  ConnectionHandle* h = handle_at(index);
  if (!h) return;
  if (h->kind == NET_HANDLE_HOST) {
    info_free(static_cast<ConnectionInfo*>(h->object));
  } else if (h->kind == NET_HANDLE_STREAM) {
    auto* stream = static_cast<StreamRecord*>(h->object);
    // A stream of any other kind is left alone, its handle entry included.
    if (stream->stream_kind != NET_STREAM_NETWORK) return;
    if (stream->connection) info_free(stream->connection);
    stream_record_free(stream);
  } else {
    return;
  }
  // The handle goes last, after the objects it pointed to.
  list_remove(connection_handles, index);
}

void net_stream_send(StreamRecord* stream, const uint8_t* bytes, int64_t length) {
  const ConnectionInfo* info = stream ? stream->connection : nullptr;
  if (!info || stream->stream_kind != NET_STREAM_NETWORK || info->protocol != NET_PROTOCOL_TCP) return;
  // Host infos have no peer to send to, so only the client and accepted roles pass.
  if (info->role != NET_ROLE_CLIENT && info->role != NET_ROLE_ACCEPTED) return;
  net_socket_layer.send(info->socket, bytes, length);
}

StringDescriptor* net_public_address_lookup() {
  if (error_is_pending()) return string_new(0, true);
  // A fixed host and path, split at the first '/' into the Host header value and the request path.
  static const char target[] = "ip.ovrinos.example/ip.php";
  const char* slash = std::strchr(target, '/');
  const std::string host(target, size_t(slash - target)), path(slash);
  const std::string name = "TCP/IP:80:" + host;
  StringDescriptor* n = string_new_copy(name.data(), uint32_t(name.size()));
  const int32_t handle = net_open_client(n);
  string_free(n);
  if (handle == 0) return string_new(0, true);
  auto* stream = static_cast<StreamRecord*>(handle_at(connection_index_of(handle))->object);
  // The request is sent once; the answer is then gathered by polling.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  net_stream_send(stream, reinterpret_cast<const uint8_t*>(request.data()), int64_t(request.size()));
  std::string buffer, result;
  int64_t body_length = -1;
  const uint32_t start = host_clock_ms();
  for (;;) {
    host_sleep_ms(50);
    net_socket_layer.receive(stream);
    // The received bytes are copied out and buffered is reset, so each poll's bytes are appended
    // only once.
    buffer.append(reinterpret_cast<const char*>(stream->buffer), size_t(stream->buffered));
    stream->buffered = 0;
    if (body_length < 0) {
      const size_t blank = buffer.find("\r\n\r\n");
      if (blank != std::string::npos) {
        const size_t line_end = buffer.find("\r\n", blank + 4);
        if (line_end != std::string::npos) {
          const std::string size_text = "&H" + buffer.substr(blank + 4, line_end - blank - 4);
          const long double v = number_parse_text_bytes(
              reinterpret_cast<const uint8_t*>(size_text.data()), int64_t(size_text.size()));
          body_length = v >= 0 && v < 1e9L ? int64_t(v) : 0;
          buffer.erase(0, line_end + 2);
        }
      }
    }
    if (body_length >= 0 && int64_t(buffer.size()) >= body_length) {
      result = buffer.substr(0, size_t(body_length));
      break;
    }
    // Gives up after about 5000 ms of polling in 50 ms steps, which leaves the result empty.
    if (host_clock_ms() - start > 5000) break;
  }
  // The temporary connection is closed on every outcome before the text is returned.
  net_handle_close(connection_index_of(handle));
  return string_new_copy(result.data(), uint32_t(result.size()));
}

bool connection_stream_exists(int32_t number) {
  const ConnectionHandle* h = handle_at(connection_index_of(number));
  return h && h->kind == NET_HANDLE_STREAM;
}

void connection_handle_close(int32_t number) { net_handle_close(connection_index_of(number)); }

void connection_close_all() {
  if (!connection_handles) return;
  // The highest index is read once, before the loop, and every index from 1 up to it is visited.
  const int64_t highest = connection_handles->highest.load();
  for (int64_t i = 1; i <= highest; i++) {
    // The link connection survives a close-all.
    if (i == ide_link_handle) continue;
    net_handle_close(i);
  }
}
