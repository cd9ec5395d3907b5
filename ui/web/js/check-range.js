// Shift-click in a list of check boxes: the boxes from the one clicked last
// to the one clicked now all take the state the clicked box took, as in any
// list with check boxes. Positions are the rows' places in the list.

export function createCheckRange() {
  let anchor = null;
  return {
    // Box `index` was clicked (with Shift or not): the positions, from first
    // to last, that take its new state. The click becomes the next anchor.
    clicked(index, shift) {
      const from = shift && anchor !== null ? anchor : index;
      anchor = index;
      const positions = [];
      for (let i = Math.min(from, index); i <= Math.max(from, index); i += 1) positions.push(i);
      return positions;
    },
    // A new list: no box was clicked in it yet.
    reset() {
      anchor = null;
    },
  };
}
