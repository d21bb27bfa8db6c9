#pragma once
// The receive path: datagrams from the socket to IP packets on the device queues.
#include "wireguard/device/task.h"

namespace wg::device {

// Runs the receive path of `s.socket` until the cancellation (stages in receive.cpp).
void inbound_task(TaskShared s);

}  // namespace wg::device
