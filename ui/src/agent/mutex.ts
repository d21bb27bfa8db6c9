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
    const prev = this.tails.get(key);
    if (prev === undefined) return this.runNow(key, section);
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

  /**
   * A section of an idle key starts at once, not a turn of the queue later: the key is marked
   * taken before it starts, so whatever it calls sees the key as taken, and is freed when it ends.
   */
  private runNow<T>(key: string, section: () => Promise<T>): Promise<T> {
    let release!: () => void;
    const tail = new Promise<void>((r) => (release = r));
    this.tails.set(key, tail);
    let result: Promise<T>;
    try {
      result = section();
    } catch (e) {
      result = Promise.reject(e);
    }
    const done = () => {
      if (this.tails.get(key) === tail) this.tails.delete(key);
      release();
    };
    result.then(done, done);
    return result;
  }
}
