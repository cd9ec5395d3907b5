export function start() {
  document.getElementById("app").textContent = "ok";
}
