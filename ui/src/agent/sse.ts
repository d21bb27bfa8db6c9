// The relay's event stream: UTF-8 text, lines split at line feeds only, fields "event: ",
// "data: " and "id: " (with their blank), an empty line ending an event that has data or a name.

export interface StreamEvent {
  name: string;
  data: string | null;
  id: string;
}

export class EventStreamParser {
  private decoder = new TextDecoder();
  private buf = "";
  private name = "";
  private data: string | null = null;
  private id = "";

  /** Feeds one read; returns the events it completed, in order. */
  feed(chunk: Uint8Array): StreamEvent[] {
    this.buf += this.decoder.decode(chunk, { stream: true });
    const out: StreamEvent[] = [];
    let i: number;
    while ((i = this.buf.indexOf("\n")) >= 0) {
      const line = this.buf.slice(0, i);
      this.buf = this.buf.slice(i + 1);
      if (line === "") {
        if (this.data !== null || this.name) out.push({ name: this.name, data: this.data, id: this.id });
        this.name = "";
        this.data = null;
        this.id = "";
      } else if (line.startsWith("event: ")) this.name = line.slice(7).trim();
      else if (line.startsWith("data: ")) this.data = this.data === null ? line.slice(6) : this.data + "\n" + line.slice(6);
      else if (line.startsWith("id: ")) this.id = line.slice(4).trim();
    }
    return out;
  }
}
