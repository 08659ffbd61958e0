// Shown when the program was built without the web interface: proves that the
// page loads from the embedded assets and that the command channel answers.
const root = document.getElementById("root");
const line = (text) => {
  const p = document.createElement("p");
  p.textContent = text;
  root.appendChild(p);
  return p;
};
line("Tessary was built without its web interface.");
const status = line("Checking the command channel…");
const shell = window.__TESSARY_SHELL__;
if (!shell) {
  status.textContent = "The shell's command channel is not available.";
} else {
  shell.invoke("recent_list", {}).then(
    (recent) => { status.textContent = `Command channel works (${recent.length} recent files).`; },
    (err) => { status.textContent = `Command channel failed: ${err}`; },
  );
}
