#pragma once
// The send path: IP packets from one device queue to sealed datagrams on the socket.
#include "wireguard/device/task.h"

namespace wg::device {

// Runs the send path of `s.device` until the cancellation (stages in send.cpp).
void outbound_task(TaskShared s);

}  // namespace wg::device
