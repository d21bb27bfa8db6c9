import { MlKem768 } from "mlkem";

/** A fresh ML-KEM-768 instance per operation: instances keep working buffers between awaits. */
export async function mlkem768(): Promise<MlKem768> {
  return new MlKem768();
}
