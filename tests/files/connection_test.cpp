// The connection layer: names as this build's socket layer sees them (no
// sockets: every open gives 0), and, over a socket layer of the test's own
// that hands out sockets, the handle complement, addresses, states, closing
// and the close-all that keeps the development-environment link.
#include <cstdlib>
#include <cstring>

#include "runtime/core/handle_list.h"
#include "runtime/files/connection.h"
#include "tests/files/file_test_support.h"

namespace {

class Connections : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_text_screen_setup();
    files_hooks_install();
    net_socket_layer_reset();
    connection_lists_make();
  }
  void TearDown() override {
    connection_close_all();
    net_socket_layer_reset();
    error_take();
  }
};

TEST_F(Connections, WithoutASocketLayerEveryWellFormedOpenGivesZero) {
  struct Case {
    const char* name;
    bool host;
    int32_t error;
  } cases[] = {
      {"TCP/IP:80:example.org", false, 0},
      {"tcp/ip:80:example.org", false, 0},  // the protocol word in any case
      {"TCP/IP:80", false, 5},             // a client needs three parts
      {"TCP/IP:80:a:b", false, 5},
      {"FTP:21:example.org", false, 5},
      {"LORQIDE:80:example.org", false, 5},  // only while the link is wanted
      {"TCP/IP", false, 5},
      {"", false, 5},
      {"TCP/IP:8080", true, 0},
      {"TCP/IP:8080:x", true, 5},  // a host has two parts
      {"UDP:8080", true, 5},
  };
  for (const Case& c : cases) {
    const int32_t h = c.host ? net_open_host(text_temp(c.name)) : net_open_client(text_temp(c.name));
    EXPECT_EQ(h, 0) << c.name;
    EXPECT_EQ(error_take(), c.error) << c.name;
  }
  EXPECT_EQ(connection_handles->highest.load(), 0);
  EXPECT_EQ(string_text_take(net_public_address_lookup()), "");
  EXPECT_EQ(error_take(), 0);
}

TEST_F(Connections, BadHandlesForAcceptAddressAndState) {
  struct Case {
    int32_t handle;
  } cases[] = {{0}, {1}, {5}, {-2}, {-1000}};
  for (const Case& c : cases) {
    EXPECT_EQ(net_open_connection(c.handle), 0);
    EXPECT_EQ(error_take(), ERR_INVALID_HANDLE) << c.handle;
    EXPECT_EQ(string_text_take(net_connection_address(c.handle)), "");
    EXPECT_EQ(error_take(), ERR_BAD_FILE_NUMBER) << c.handle;
    EXPECT_EQ(net_connected(c.handle), 0);
    EXPECT_EQ(error_take(), ERR_BAD_FILE_NUMBER) << c.handle;
  }
}

TEST(IdeLink, ResetTurnsOnlyAPositiveIndexIntoMinusOne) {
  struct Case {
    int32_t before, after;
  } cases[] = {{0, 0}, {5, -1}, {1, -1}, {-1, -1}, {-7, -7}};
  for (const Case& c : cases) {
    ide_link_handle = c.before;
    ide_link_handle_reset();
    EXPECT_EQ(ide_link_handle_get(), c.after) << c.before;
  }
  ide_link_handle = 0;
}

// ---- over a socket layer that hands out sockets ----

int sockets_live = 0;
std::string sent;
SocketRecord* fake_socket(int32_t port, const char* host) {
  auto* s = static_cast<SocketRecord*>(std::calloc(1, sizeof(SocketRecord)));
  s->port = port;
  s->address[0] = 10, s->address[1] = 0, s->address[2] = 0, s->address[3] = 7;
  if (host) s->host_name = strdup(host);
  sockets_live++;
  return s;
}

class FakeSockets : public Connections {
 protected:
  void SetUp() override {
    Connections::SetUp();
    sockets_live = 0;
    net_socket_layer.listen = [](int32_t port) { return fake_socket(port, nullptr); };
    net_socket_layer.connect = [](const char* host, int32_t port) { return fake_socket(port, host); };
    net_socket_layer.accept = [](SocketRecord* l) { return fake_socket(l->port + 1000, nullptr); };
    net_socket_layer.connected = [](SocketRecord*) { return 1; };
    net_socket_layer.free = [](SocketRecord* s) {
      std::free(s->host_name);
      std::free(s);
      sockets_live--;
    };
  }
};

TEST_F(FakeSockets, HandlesAreTheComplementOfTheirIndex) {
  const int32_t client = net_open_client(text_temp("TCP/IP:80:example.org"));
  const int32_t host = net_open_host(text_temp("TCP/IP:8080"));
  const int32_t accepted = net_open_connection(host);
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(client, -2);
  EXPECT_EQ(host, -3);
  EXPECT_EQ(accepted, -4);
  EXPECT_EQ(sockets_live, 3);

  EXPECT_EQ(string_text_take(net_connection_address(client)), "TCP/IP:80:example.org");
  EXPECT_EQ(string_text_take(net_connection_address(accepted)), "TCP/IP:9080:10.0.0.7");
  // A host shows the public address, asked of a web service over a client
  // of its own, whose answer has a chunked body.
  sent.clear();
  net_socket_layer.send = [](SocketRecord*, const uint8_t* b, int64_t n) {
    sent.append(reinterpret_cast<const char*>(b), size_t(n));
  };
  net_socket_layer.receive = [](StreamRecord* stream) {
    static const char reply[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n203.0.113.5\r\n0\r\n\r\n";
    stream->buffer = reinterpret_cast<uint8_t*>(const_cast<char*>(reply));
    stream->buffered = int64_t(sizeof reply - 1);
  };
  EXPECT_EQ(string_text_take(net_connection_address(host)), "TCP/IP:8080:203.0.113.5");
  EXPECT_EQ(sent.substr(0, 27), "GET /ip.php HTTP/1.1\r\nHost:");
  EXPECT_EQ(sent.substr(sent.size() - 4), "\r\n\r\n");
  EXPECT_EQ(sockets_live, 3);  // the lookup's client is closed again
  EXPECT_EQ(net_connected(client), -1);
  EXPECT_EQ(net_connected(host), -1);
  EXPECT_TRUE(connection_stream_exists(client));
  EXPECT_FALSE(connection_stream_exists(host));  // a host is no stream
  EXPECT_EQ(net_open_connection(client), 0);     // a stream is no host
  EXPECT_EQ(error_take(), ERR_INVALID_HANDLE);

  // Closing frees every record of the handle; its index is handed out again.
  file_close(client, 1);
  EXPECT_EQ(sockets_live, 2);
  EXPECT_FALSE(connection_stream_exists(client));
  EXPECT_EQ(net_connected(client), 0);
  EXPECT_EQ(error_take(), ERR_BAD_FILE_NUMBER);
  EXPECT_EQ(net_open_client(text_temp("TCP/IP:81:b")), client);
}

TEST_F(FakeSockets, CloseAllClosesEverythingButTheLink) {
  ide_link_handle = 5;
  ide_link_handle_reset();  // the next client becomes the link
  const int32_t link = net_open_client(text_temp("LORQIDE:9000:localhost"));
  EXPECT_EQ(link, -2);
  EXPECT_EQ(ide_link_handle_get(), 1);
  const int32_t host = net_open_host(text_temp("TCP/IP:8080"));
  const int32_t other = net_open_client(text_temp("TCP/IP:80:example.org"));
  net_open_connection(host);
  EXPECT_EQ(error_take(), 0);
  EXPECT_EQ(sockets_live, 4);

  file_close_all();
  EXPECT_EQ(sockets_live, 1);
  EXPECT_TRUE(connection_stream_exists(link));
  EXPECT_FALSE(connection_stream_exists(other));
  EXPECT_EQ(net_connected(host), 0);
  EXPECT_EQ(error_take(), ERR_BAD_FILE_NUMBER);

  ide_link_handle = 0;
  connection_close_all();
  EXPECT_EQ(sockets_live, 0);
}

TEST_F(FakeSockets, CloseLeavesAStreamOfAnotherKindAlone) {
  const int32_t client = net_open_client(text_temp("TCP/IP:80:example.org"));
  auto* h = static_cast<ConnectionHandle*>(list_get(connection_handles, connection_index_of(client)));
  auto* stream = static_cast<StreamRecord*>(h->object);
  stream->stream_kind = 2;
  connection_close_all();
  EXPECT_TRUE(connection_stream_exists(client));
  EXPECT_EQ(sockets_live, 1);
  stream->stream_kind = NET_STREAM_NETWORK;
}

}  // namespace
