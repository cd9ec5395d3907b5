// The shell injects window.brindle into every page; a call made before it
// exists waits for the "brindle-ready" event.

let readyPromise = null;

// The bridge, once the shell has injected it.
export function bridge() {
  if (window.brindle) return Promise.resolve(window.brindle);
  if (!readyPromise) {
    readyPromise = new Promise((resolve) => {
      window.addEventListener('brindle-ready', () => resolve(window.brindle), { once: true });
    });
  }
  return readyPromise;
}
