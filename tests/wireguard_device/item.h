#pragma once
// The batch the pipeline tests send through: its place in the order, how long its work takes and
// what the work made of it.
namespace wg::device::testing {

struct Item {
  int seq = 0;
  int delay_us = 0;
  int result = 0;
};

}  // namespace wg::device::testing
