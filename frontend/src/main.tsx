import { render } from "preact";
import "highlight.js/styles/github.css";
import "./styles.css";
import { start } from "./state/app";
import { App } from "./ui/App";

render(<App />, document.getElementById("app")!);
void start();
