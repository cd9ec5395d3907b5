const a = 1;
const b = "\r";
export { a, b };
