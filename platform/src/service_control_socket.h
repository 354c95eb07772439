// The service's control socket (`control.sock`): the loop that takes a
// running service's control requests from its peers, checks who sends
// what, and hands each whole request to the service's dispatcher
// (service_program.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/winsvc.h"
#include "service_internal.h"

namespace px::svc {

// What the loop needs of the service it serves.
struct ControlSocket {
  std::wstring name;  // the service's, for its log
  int listenFd = -1;
  int wakeFd = -1;  // readable: the loop ends
  // Takes a whole request of `user`: answers it on `fd` and closes it
  // (with `refusal` when that is not ERROR_SUCCESS: the peer may not send
  // it, or its data is malformed), or queues it for the handler with `fd`
  // for the answer.
  std::function<void(int fd, uid_t user, const ControlRequest& req, std::vector<uint8_t>&& data, DWORD refusal)>
      take;
  // Adds to `held` the requests taken and not yet answered (queued or in
  // the handler), each not `owing`: they count in their user's share.
  std::function<void(std::vector<HeldRequest>& held)> taken;
};

// Serves the socket until `wakeFd` is readable or the socket fails.
void ServeControlSocket(const ControlSocket& socket);

// Writes a warning of the service's to the event log and standard error.
void LogRefusal(const std::wstring& source, const std::wstring& text);

}  // namespace px::svc
