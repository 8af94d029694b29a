import { render } from "preact";
import "highlight.js/styles/github.css";
import "./styles.css";
import "./sessionTools.css";
import { start } from "./state/app";
import { followSessions } from "./state/changes";
import { followPreferences } from "./state/appearance";
import { startContinuity } from "./state/continuity";
import { followFileSearch } from "./state/files";
import { followInterrupted } from "./state/interrupted";
import { startReviews } from "./state/review";
import { startGoals } from "./state/goal";
import { startCompaction } from "./state/compact";
import { followOtherSessions } from "./state/otherSessions";
import { followEditing } from "./state/editResend";
import { followPreview } from "./state/preview";
import { followTerminals } from "./state/terminal";
import { logPageErrors } from "./state/appSettings";
import { App } from "./ui/App";
import { loadMarkdown } from "./ui/Markdown";

render(<App />, document.getElementById("app")!);
if (window.__KELVANE__) {
  logPageErrors(window);
  followPreferences();
  followFileSearch();
  startGoals();
  followSessions();
  followTerminals();
  followPreview();
  startContinuity();
  startReviews();
  followInterrupted();
  startCompaction();
  followOtherSessions();
  followEditing();
}
void start();
// The conversation's renderer is left out of the page's first script, so that the page paints
// sooner; it is fetched once the first frame is painted, and a session opened afterwards shows
// its replies formatted at once.
requestAnimationFrame(() => setTimeout(() => void loadMarkdown(), 0));
