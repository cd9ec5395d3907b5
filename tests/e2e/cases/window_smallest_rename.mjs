// At the window's minimum of 960x640, in German and French, the Rename tab's
// lists are read as a user checks them: the preview of 301 photos leads with
// the one conflict that blocks it (row 298 in folder order), its reason whole;
// the preview, the run's result, the Files list after it and the undo's
// result each show at least 12 rows with names of 24 and 28 characters whole
// on one line, each row's state and reason in view and no column left empty;
// the run's and the undo's results come into view after their click, with
// the panel's controls in reach. No table of the Rename or History tab
// scrolls sideways (the history's list of seven batches in German included),
// no header breaks inside a word, the history's detail and recovery report
// fill their pane with names whole, broken only where a name may break; the
// chain of rules fits its panel and the title its line. (lib/rename_lists.mjs)
import { atSmallestWindow } from '../lib/window_fit.mjs';
import { checkLists } from '../lib/rename_lists.mjs';

export const options = { screen: '900x600' };

export default async function (s) {
  s.launch();
  const page = await s.connect();
  const win = await s.mainWindowId();
  await atSmallestWindow(s, page, win);
  // Names of 28 characters wrap (after a "_") in the report's narrow pane.
  await checkLists(s, page, '960x640', { reportRows: 8 });
}
