export { ZiveveAgent } from "./agent";
export type {
  AgentOptions,
  AgentIdentity,
  CredentialsRecord,
  ReceivedMessage,
  ReceiveOptions,
  SendOptions,
  SendResult,
  IdentityRecord,
  ListenOptions,
  ListenerHandle,
  ThreatModel,
} from "./agent";
export { Conversation } from "./conversation";
export { naclEncodeBase64 as encodeBase64, naclDecodeBase64 as decodeBase64, naclDecodeUTF8 as decodeUTF8, naclEncodeUTF8 as encodeUTF8, nacl } from "./encoding";
export {
  chainStep,
  rootStep,
  padMessage,
  unpadMessage,
  makeHeader,
  parseHeader,
  sealPayload,
  unsealPayload,
  sha256Hex,
  hmacSha256,
} from "./protocol";
