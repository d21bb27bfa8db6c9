/** One async lock per key: runs sections with the same key one after another. */
export class KeyedMutex {
  private tails = new Map<string, Promise<unknown>>();

  /**
   * No section of `key` is running or waiting. Code that runs to its end without waiting may then
   * act as a section of its own: nothing else can run before it ends.
   */
  idle(key: string): boolean {
    return !this.tails.has(key);
  }

  run<T>(key: string, section: () => Promise<T>): Promise<T> {
    const prev = this.tails.get(key) ?? Promise.resolve();
    const result = prev.then(section, section);
    const tail = result.then(
      () => undefined,
      () => undefined,
    );
    this.tails.set(key, tail);
    tail.then(() => {
      if (this.tails.get(key) === tail) this.tails.delete(key);
    });
    return result;
  }
}
