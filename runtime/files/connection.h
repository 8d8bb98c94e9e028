// The connection layer: network connections given to the program as
// negative handles that the file statements accept in place of file
// numbers. A client connection ("TCP/IP:port:host"), a listening host
// ("TCP/IP:port") and connections accepted on a host.
//
// Three handle lists hold the records: connection_handles (ConnectionHandle,
// the program's handle is the bitwise complement of its 1-based index: index
// 1 is -2, index 2 is -3; 0 means no connection), stream_records
// (StreamRecord, the receive side of a stream) and connection_infos
// (ConnectionInfo). Start-up makes them with connection_lists_make.
//
// Under the records lies a socket layer (net_socket_layer). This build has
// none: every primitive that would make a socket answers 0, so every open
// gives 0 and no connection exists while the program runs. The table can be
// replaced by a socket layer (tests put in one that hands out sockets).
//
// Program thread only; the close-all also runs in the orderly shutdown after
// the program thread has stopped.
#pragma once

#include <cstdint>

struct HandleList;
struct StringDescriptor;

// A socket of the socket layer (made and owned by it).
struct SocketRecord {
  int32_t port;
  uint8_t address[4];  // IPv4 address in dotted order
  char* host_name;     // owned text, or null
};

// ConnectionInfo::protocol and role.
enum : uint8_t {
  NET_PROTOCOL_TCP = 1,
  NET_ROLE_CLIENT = 1,
  NET_ROLE_HOST = 2,
  NET_ROLE_ACCEPTED = 3,
};

// ConnectionHandle::kind and StreamRecord::stream_kind.
enum : uint8_t {
  NET_HANDLE_STREAM = 1,
  NET_HANDLE_HOST = 2,
  NET_STREAM_NETWORK = 1,
};

struct ConnectionInfo {
  uint8_t protocol;      // 1 TCP/IP
  uint8_t role;          // 1 client, 2 host, 3 accepted connection
  SocketRecord* socket;  // of the socket layer
  int32_t port;          // the port of the name that opened it (0 when accepted)
};

struct StreamRecord {
  uint8_t* buffer;       // received bytes not yet taken by the program
  int64_t buffered;      // bytes in the buffer
  int64_t capacity;      // size of the buffer; non-zero: the record owns it
  uint8_t short_read;    // a read found fewer bytes than it wanted
  uint8_t stream_kind;   // 1 network
  ConnectionInfo* connection;
};

struct ConnectionHandle {
  uint8_t kind;          // 1 stream, 2 host
  void* object;          // the StreamRecord of a stream, the ConnectionInfo of a host
};

extern HandleList* connection_handles;
extern HandleList* stream_records;
extern HandleList* connection_infos;

// Makes the three lists (freeing earlier ones with everything in them: tests).
void connection_lists_make();

// ---- the socket layer ------------------------------------------------------------------------

struct NetSocketLayer {
  SocketRecord* (*listen)(int32_t port);
  SocketRecord* (*connect)(const char* host, int32_t port);
  SocketRecord* (*accept)(SocketRecord* listening);
  void (*send)(SocketRecord* socket, const uint8_t* bytes, int64_t length);
  void (*receive)(StreamRecord* stream);
  int32_t (*connected)(SocketRecord* socket);
  void (*free)(SocketRecord* socket);
};
extern NetSocketLayer net_socket_layer;
// Puts this build's primitives back (no sockets).
void net_socket_layer_reset();

// Answers the previous state of the start-up flag and sets it.
int32_t net_init_once();

// ---- the development-environment link ----------------------------------------------------------

// The index of the link connection; 0 at start, so the link never forms.
extern int32_t ide_link_handle;
// A positive value becomes -1; 0 and negative values stay.
void ide_link_handle_reset();
int32_t ide_link_handle_get();

// ---- opens ---------------------------------------------------------------------------------------

// Kinds of net_open.
enum : int32_t { NET_OPEN_CLIENT = 0, NET_OPEN_HOST = 1, NET_OPEN_ACCEPT = 2 };

// The open core: the list index of the new handle, 0 when the socket layer
// gave nothing, -1 for a malformed name or a host index that names no host.
int64_t net_open(int32_t kind, const StringDescriptor* name, int64_t host_index);

// A new stream or host handle, 0 when nothing was opened; a malformed name:
// error 5 and 0.
int32_t net_open_client(StringDescriptor* name);
int32_t net_open_host(StringDescriptor* name);
// A stream handle for a connection waiting on the host, 0 when none waits;
// a handle that is not a host: error 258 and 0.
int32_t net_open_connection(int32_t host_handle);

// "TCP/IP:port:address" of a host or network stream; any other handle: error
// 52 and the empty string.
StringDescriptor* net_connection_address(int32_t handle);
// -1 when connected (a host always is), else 0; a bad handle: error 52.
int32_t net_connected(int32_t handle);

// Frees the records of a valid list index: a host's connection record, a
// network stream's connection and stream records, the handle last. Other
// entries are left alone.
void net_handle_close(int64_t index);
void net_stream_send(StreamRecord* stream, const uint8_t* bytes, int64_t length);
void stream_record_free(StreamRecord* stream);

// The machine's public address from a fixed web service; the empty string
// when no client connection can be opened (always so in this build).
StringDescriptor* net_public_address_lookup();

// ---- as the file statements see it ---------------------------------------------------------------

// The list index of a handle (its complement), 0 for a handle that is not
// negative.
int64_t connection_index_of(int32_t handle);

// True when the negative file number names a live connection whose entry
// is a stream.
bool connection_stream_exists(int32_t number);

// Closes the connection named by a negative file number; a number that
// names no live handle does nothing.
void connection_handle_close(int32_t number);

// Closes every connection handle except the development-environment link.
void connection_close_all();
