/*
 * Turns each engine error into fixed text for logs, such as the timer loop's debug line for a
 * failed tick.
 */
#include "wireguard/errors.h"

namespace wg {

// Returns a string literal, which lives as long as the program: callers may keep the pointer and
// must not free it.
const char* error_name(Error e) {
  switch (e) {
    case Error::None:
      return "None";
    case Error::DestinationBufferTooSmall:
      return "DestinationBufferTooSmall";
    case Error::IncorrectPacketLength:
      return "IncorrectPacketLength";
    case Error::UnexpectedPacket:
      return "UnexpectedPacket";
    case Error::WrongPacketType:
      return "WrongPacketType";
    case Error::WrongIndex:
      return "WrongIndex";
    case Error::WrongKey:
      return "WrongKey";
    case Error::InvalidTai64nTimestamp:
      return "InvalidTai64nTimestamp";
    case Error::WrongTai64nTimestamp:
      return "WrongTai64nTimestamp";
    case Error::InvalidMac:
      return "InvalidMac";
    case Error::InvalidAeadTag:
      return "InvalidAeadTag";
    case Error::InvalidCounter:
      return "InvalidCounter";
    case Error::DuplicateCounter:
      return "DuplicateCounter";
    case Error::InvalidPacket:
      return "InvalidPacket";
    case Error::NoCurrentSession:
      return "NoCurrentSession";
    case Error::ConnectionExpired:
      return "ConnectionExpired";
    case Error::UnderLoad:
      return "UnderLoad";
    case Error::HandshakeFlood:
      return "HandshakeFlood";
    case Error::DisallowedSource:
      return "DisallowedSource";
    case Error::InvalidPublicKey:
      return "InvalidPublicKey";
  }
  // Reached only by a value that matches no enumerator. The switch has no default, so compilers
  // that warn about unhandled enumerators can point out a new one.
  return "Unknown";
}

}  // namespace wg
