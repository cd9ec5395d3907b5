const lf = 1;
const lone = 2;export { lf };
