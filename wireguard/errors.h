#pragma once
// The engine's one error set. Hostile or stray input yields one of these and changes no state.
#include <cstdint>

namespace wg {

enum class Error : uint8_t {
  None,
  DestinationBufferTooSmall,
  IncorrectPacketLength,
  UnexpectedPacket,
  WrongPacketType,
  WrongIndex,
  WrongKey,
  InvalidTai64nTimestamp,
  WrongTai64nTimestamp,
  InvalidMac,
  InvalidAeadTag,
  InvalidCounter,
  DuplicateCounter,
  InvalidPacket,
  NoCurrentSession,
  ConnectionExpired,
  UnderLoad,
  HandshakeFlood,
  InvalidPublicKey,
  // An inner packet from an address the peer may not send from (cryptokey routing).
  DisallowedSource,
};

// The short debug name that callers log.
const char* error_name(Error e);

}  // namespace wg
