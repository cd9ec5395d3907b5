// A pane that asks the native side again at every click (a batch's detail, its
// report) keeps one request in flight: what is asked meanwhile waits, and of
// that only the newest is sent once the one in flight is answered. Answers
// therefore come in the order asked, none is drawn over a newer one, and a
// burst of clicks costs two readings, not one per click.

// `read(...args)` reads and draws; a call returns once the newest request
// asked up to its end has been read and drawn.
export function newestOnly(read) {
  let wanted = null;   // the arguments of the newest request not yet sent
  let running = null;  // the loop that sends them, one at a time
  async function loop() {
    // Set before the first check, so that a call never finds the loop ended
    // while its request waits.
    await null;
    while (wanted) {
      const args = wanted;
      wanted = null;
      await read(...args);
    }
    running = null;
  }
  return (...args) => {
    wanted = args;
    if (!running) running = loop();
    return running;
  };
}
