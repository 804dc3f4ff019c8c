#ifndef WALLPAPER_NET_IPC_H_
#define WALLPAPER_NET_IPC_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "net/ipc_msg.h"

namespace zarn::net {

// Receives each record that arrives on a channel, on the connection task's thread. Several
// calls can run at once. The record and its payload are valid only during the call.
using IPCMsgCallback = std::function<void(const tagIPCMsg&)>;

// Size of the first read of every message and the unit of the enlarged buffer.
constexpr std::uint32_t kIPCBufferSize = 4096;

// A local message channel over named message pipes. As a server it receives one record per
// connection on a pipe of its own and hands each to a callback; as a client (Send) any code can
// send one record to another process's pipe. There is no reply on the same connection: a peer
// that wants an answer names its own pipe in the record.
class IPC {
 public:
  class IPCImpl;

  IPC();
  // Stops serving: the waiting accept and blocked reads are released, the server thread and every
  // connection task are waited for (a callback that runs is let finish).
  virtual ~IPC();
  IPC(const IPC&) = delete;
  IPC& operator=(const IPC&) = delete;

  // Starts serving the pipe |name| (|length| characters, a base name without any prefix) on a
  // server thread, handing each received record to |callback|. Always returns true; a channel
  // whose pipe cannot be created serves nothing. A second call on a started channel is ignored.
  bool Start(const char* name, std::size_t length, IPCMsgCallback callback);

  // Sends |msg| to the pipe |name| as one message. Returns true when the whole encoding was
  // written. Fails without waiting when nobody serves the name or the name is not a valid pipe
  // name; waits up to 30000 ms in all while the peer's queue is full. A failed write is traced.
  // Uses no channel state; any thread may call it.
  static bool Send(const char* name, std::size_t length, const tagIPCMsg& msg);

  // For tests: the number of entries in the task list; |finished|, when given, gets the number
  // of them whose task has ended.
  std::size_t TaskListSizeForTesting(std::size_t* finished = nullptr) const;

 private:
  IPCImpl* impl_;
};

}  // namespace zarn::net

#endif  // WALLPAPER_NET_IPC_H_
