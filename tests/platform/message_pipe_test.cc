/*
 * Tests MessagePipe over local sockets: name checks, the private socket folder, taking over a
 * stale socket file, message boundaries with kMoreData pieces, dropping passed descriptors,
 * peer-close results, Cancel, and serving many clients under one name. The fixture points
 * PLATFORM_PIPE_DIR at a per-test folder that does not exist yet, so CreateInstance and Open must
 * make or check it. Serve and Dial wrap CreateInstance and Open and expect kOk.
 */
#include "platform/message_pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace platform {
namespace {

// Points the pipe folder at a fresh private folder for each test and restores it afterwards.
class MessagePipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous value is saved so TearDown can restore it, or unset the variable if it was
    // absent.
    const char* old = std::getenv("PLATFORM_PIPE_DIR");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    // Not created here; the pipe code must make it.
    folder_ = temp_.Join("pipes");
    setenv("PLATFORM_PIPE_DIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    if (had_old_) {
      setenv("PLATFORM_PIPE_DIR", old_.c_str(), 1);
    } else {
      unsetenv("PLATFORM_PIPE_DIR");
    }
  }

  std::unique_ptr<MessagePipe> Serve(const std::string& name) {
    // Preset to kOther so that a call leaving the error untouched fails the expectation.
    Error error = Error::kOther;
    auto pipe = MessagePipe::CreateInstance(name, &error);
    EXPECT_EQ(error, Error::kOk);
    return pipe;
  }

  std::unique_ptr<MessagePipe> Dial(const std::string& name) {
    Error error = Error::kOther;
    auto pipe = MessagePipe::Open(name, &error);
    EXPECT_EQ(error, Error::kOk);
    return pipe;
  }

  test_support::TempDir temp_;
  std::string folder_;
  bool had_old_ = false;
  std::string old_;
};

TEST_F(MessagePipeTest, RefusesNamesThatAreNotPlainNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Empty and dot names, slashes, an embedded NUL and 200 characters are refused, the last being
  // too long for a Unix socket address. Three dots, spaces and backslashes are plain names.
  const Case kCases[] = {
      {"", false},           {".", false},           {"..", false},
      {"a/b", false},        {"/tmp/x", false},      {"../up", false},
      {std::string("a\0b", 3), false}, {std::string(200, 'n'), false},
      {"...", true},         {"a.b", true},          {"Brisovaipc", true},
      {"with space", true},  {"back\\slash", true},
  };
  for (const Case& c : kCases) {
    // IsValidName and a non-empty PathFor must agree for every case.
    EXPECT_EQ(MessagePipe::IsValidName(c.name) && !MessagePipe::PathFor(c.name).empty(), c.valid)
        << "name '" << c.name << "'";
    Error error = Error::kOk;
    auto server = MessagePipe::CreateInstance(c.name, &error);
    // An invalid name must fail both CreateInstance and Open with kInvalidName.
    EXPECT_EQ(server != nullptr, c.valid) << "name '" << c.name << "'";
    if (!c.valid) {
      EXPECT_EQ(error, Error::kInvalidName) << "name '" << c.name << "'";
    }
    auto client = MessagePipe::Open(c.name, &error);
    EXPECT_EQ(client != nullptr, c.valid) << "name '" << c.name << "'";
    if (!c.valid) {
      EXPECT_EQ(error, Error::kInvalidName) << "name '" << c.name << "'";
    }
  }
}

TEST_F(MessagePipeTest, FolderIsPrivateAndSocketFileGoesWithTheLastInstance) {
  {
    auto first = Serve("svc");
    // A second instance of the same name shares the socket file.
    auto second = Serve("svc");
    struct stat info;
    ASSERT_EQ(stat(folder_.c_str(), &info), 0);
    // The folder is created readable only by its owner.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    first.reset();
    // The file stays while one instance remains.
    EXPECT_TRUE(test_support::FileExists(folder_ + "/svc"));
  }
  // Once the last instance is gone, the file is removed.
  EXPECT_FALSE(test_support::FileExists(folder_ + "/svc"));
  Error error = Error::kOk;
  EXPECT_EQ(MessagePipe::Open("svc", &error), nullptr);
  // With no socket file, Open reports kFileNotFound and WaitForInstance gives up after 50 ms.
  EXPECT_EQ(error, Error::kFileNotFound);
  EXPECT_FALSE(MessagePipe::WaitForInstance("svc", 50));
}

TEST_F(MessagePipeTest, RefusesAFolderOthersCanEnter) {
  ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
  // The chmod makes the mode exactly 0755 whatever the umask took from mkdir.
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  Error error = Error::kOk;
  EXPECT_EQ(MessagePipe::CreateInstance("svc", &error), nullptr);
  // Both ends refuse a folder that others can enter, with kAccessDenied.
  EXPECT_EQ(error, Error::kAccessDenied);
  EXPECT_EQ(MessagePipe::Open("svc", &error), nullptr);
  EXPECT_EQ(error, Error::kAccessDenied);
}

TEST_F(MessagePipeTest, TakesOverASocketFileLeftByADeadServer) {
  ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
  // Builds by hand the socket file a crashed server leaves behind.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = folder_ + "/svc";
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);  // bound, never listened, closed: what a crash leaves
  // Nothing listens on the old file, so CreateInstance must replace it for the client below to
  // connect.
  auto server = Serve("svc");
  ASSERT_NE(server, nullptr);
  auto client = Dial("svc");
  ASSERT_NE(client, nullptr);
  Error error;
  ASSERT_TRUE(server->Connect(&error));
  EXPECT_EQ(client->Write("hi", 2), Error::kOk);
  char buffer[8];
  std::size_t read = 0;
  EXPECT_EQ(server->Read(buffer, sizeof(buffer), &read), Error::kOk);
  EXPECT_EQ(std::string(buffer, read), "hi");
}

TEST_F(MessagePipeTest, KeepsMessageBoundariesAndReportsMoreData) {
  auto server = Serve("svc");
  auto client = Dial("svc");  // queued before anyone waits in Connect
  ASSERT_TRUE(server && client);
  Error error;
  ASSERT_TRUE(server->Connect(&error));

  struct Case {
    std::size_t size;
    std::size_t capacity;
  };
  // Sizes around the capacity. An empty message still takes one read, and 10 bytes in a 3-byte
  // buffer take 3, 3, 3 then 1.
  const Case kCases[] = {{0, 4096}, {1, 4096}, {4096, 4096}, {4097, 4096}, {16385, 4096},
                         {10, 3}};
  for (const Case& c : kCases) {
    std::string message(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) message[i] = static_cast<char>('a' + i % 26);
    // Every message is written before any read, so boundaries must come from the socket, not from
    // timing.
    ASSERT_EQ(client->Write(message.data(), message.size()), Error::kOk) << c.size;
  }
  for (const Case& c : kCases) {
    std::string got;
    std::vector<char> buffer(c.capacity);
    Error result;
    int reads = 0;
    do {
      std::size_t read = 0;
      result = server->Read(buffer.data(), buffer.size(), &read);
      got.append(buffer.data(), read);
      ++reads;
      if (result == Error::kMoreData) {
        // Each kMoreData read fills the whole buffer.
        EXPECT_EQ(read, c.capacity) << c.size;
      }
    } while (result == Error::kMoreData);
    EXPECT_EQ(result, Error::kOk) << c.size;
    EXPECT_EQ(got.size(), c.size);
    // The expected reads are the size divided by the capacity, rounded up: 16385 / 4096 gives 5,
    // and 0 gives 1.
    EXPECT_EQ(reads, c.size == 0 ? 1 : static_cast<int>((c.size + c.capacity - 1) / c.capacity))
        << c.size;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], static_cast<char>('a' + i % 26)) << c.size << " at " << i;
    }
  }
  client.reset();
  // read starts at 1 to show Read resets it to zero on a closed peer.
  std::size_t read = 1;
  char byte;
  EXPECT_EQ(server->Read(&byte, 1, &read), Error::kBrokenPipe);
  EXPECT_EQ(read, 0u);
}

// Counts the entries of /proc/self/fd, including the iterator's own descriptor, which is the same
// for every call.
int OpenDescriptorCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST_F(MessagePipeTest, DescriptorsAttachedToAMessageAreNotKept) {
  auto server = Serve("svc");
  // A raw socket lets the message carry SCM_RIGHTS control data.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, MessagePipe::PathFor("svc").c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  Error error;
  ASSERT_TRUE(server->Connect(&error));
  // Counted after the connection is set up, so only descriptors left by Read can change it.
  int before = OpenDescriptorCount();

  // Duplicates of stdin and stdout are sent and then closed here, so any extra descriptor
  // afterwards came from the server's side.
  int passed[2] = {dup(0), dup(1)};
  char data[] = "with descriptors";
  iovec part = {data, sizeof(data)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(passed))];
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&header);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(passed));
  std::memcpy(CMSG_DATA(c), passed, sizeof(passed));
  ASSERT_EQ(sendmsg(fd, &header, 0), static_cast<ssize_t>(sizeof(data)));
  close(passed[0]);
  close(passed[1]);

  char buffer[64];
  std::size_t read = 0;
  EXPECT_EQ(server->Read(buffer, sizeof(buffer), &read), Error::kOk);
  EXPECT_EQ(std::string(buffer, read), std::string(data, sizeof(data)));
  // An unchanged count shows Read closed the descriptors it received.
  EXPECT_EQ(OpenDescriptorCount(), before);
  close(fd);
}

TEST_F(MessagePipeTest, WriteToAClosedPeerIsNoData) {
  auto server = Serve("svc");
  auto client = Dial("svc");
  Error error;
  ASSERT_TRUE(server->Connect(&error));
  // The server side is flushed, disconnected and destroyed before the client writes.
  server->Flush();
  server->Disconnect();
  server.reset();
  // Writing after the peer has closed reports kNoData.
  EXPECT_EQ(client->Write("x", 1), Error::kNoData);
}

TEST_F(MessagePipeTest, CancelReleasesABlockedConnectAndRead) {
  auto waiting = Serve("svc");
  auto connect = std::async(std::launch::async, [&] {
    Error error;
    return waiting->Connect(&error);
  });
  // The pause lets Connect start waiting before Cancel.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  waiting->Cancel();
  EXPECT_FALSE(connect.get());

  auto server = Serve("svc");
  auto client = Dial("svc");
  Error error;
  ASSERT_TRUE(server->Connect(&error));
  auto read = std::async(std::launch::async, [&] {
    char buffer[16];
    std::size_t count = 0;
    return server->Read(buffer, sizeof(buffer), &count);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server->Cancel();
  // A cancelled Read reports kBrokenPipe.
  EXPECT_EQ(read.get(), Error::kBrokenPipe);
}

TEST_F(MessagePipeTest, ServesSeveralClientsOfOneName) {
  constexpr int kClients = 8;
  auto dialers = std::async(std::launch::async, [&] {
    int sent = 0;
    for (int i = 0; i < kClients; ++i) {
      Error error;
      auto client = MessagePipe::Open("svc", &error);
      // Retries while no instance exists yet, for example before the first Serve.
      while (client == nullptr && error == Error::kFileNotFound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        client = MessagePipe::Open("svc", &error);
      }
      // Each client sends its own index once.
      if (client && client->Write(&i, sizeof(i)) == Error::kOk) ++sent;
    }
    return sent;
  });
  int seen = 0;
  // Each instance serves one client; the next one exists before the last one goes, so the name
  // stays served and queued clients are kept.
  std::unique_ptr<MessagePipe> previous;
  for (int i = 0; i < kClients; ++i) {
    auto server = Serve("svc");
    previous.reset();
    Error error;
    ASSERT_TRUE(server->Connect(&error));
    int value = -1;
    std::size_t read = 0;
    ASSERT_EQ(server->Read(&value, sizeof(value), &read), Error::kOk);
    // Clients are expected in the order they dialed.
    EXPECT_EQ(value, i);
    ++seen;
    previous = std::move(server);
  }
  // All eight writes must succeed, and each must be read by its own instance.
  EXPECT_EQ(dialers.get(), kClients);
  EXPECT_EQ(seen, kClients);
}

}  // namespace
}  // namespace platform
