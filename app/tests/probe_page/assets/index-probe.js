// The window test's probe page: checks what the shell promises the page and
// reports each finding as a call named "probe:<finding>" (the shell answers
// "not found", and its trace records the name).
const bridge = window.webkit.messageHandlers.halden;
const report = (finding) => bridge.postMessage({ cmd: `probe:${finding}`, args: {} });

async function call(cmd, args = {}) {
  const envelope = await bridge.postMessage({ cmd, args });
  if (!envelope.ok) throw envelope.error;
  return envelope.data;
}

// Every refusal of the content-security policy, by its directive.
const violations = [];
document.addEventListener("securitypolicyviolation", (event) => {
  violations.push(event.violatedDirective);
  report(`csp-violation-${event.violatedDirective.split(" ")[0]}`);
});

function waitForViolation(count) {
  return new Promise((resolve) => {
    const check = () => (violations.length >= count ? resolve() : setTimeout(check, 10));
    check();
  });
}

async function probe() {
  // An inline script in the page: blocked (its violation fires while parsing).
  await report(window.__inlineRan ? "inline-script-ran" : "inline-script-blocked");
  // A request to another origin: refused before any connection is made.
  const before = violations.length;
  try {
    await fetch("http://127.0.0.1:9/probe");
    await report("fetch-allowed");
  } catch {
    await report("fetch-refused");
  }
  // A frame of another origin: refused likewise.
  const frame = document.createElement("iframe");
  frame.src = "https://example.invalid/";
  document.body.append(frame);
  await waitForViolation(before + 2);

  // A call sent as JSON text is answered in JSON text, its members in order.
  const text = await bridge.postMessage(JSON.stringify({ cmd: "get_connection_status", args: {} }));
  await report(
    typeof text === "string" && text.startsWith('{"ok":true,"data":{"connected":false,"mode":')
      ? "text-envelope"
      : "text-envelope-mismatch",
  );

  // Local storage outlives the process.
  const seen = localStorage.getItem("probe-started");
  localStorage.setItem("probe-started", "yes");
  await report(seen === "yes" ? "storage-kept" : "storage-empty");

  // The system secret store, when there is one.
  if (await call("secret:available")) {
    await call("secret:set", { key: "probe", secret: "s3cret ✓" });
    const stored = await call("secret:get", { key: "probe" });
    await call("secret:delete", { key: "probe" });
    const gone = await call("secret:get", { key: "probe" });
    await report(stored === "s3cret ✓" && gone === null ? "secret-round-trip" : "secret-mismatch");
  } else {
    await report("secret-unavailable");
  }
  // GTK's dark variant on the first start, the light one on the second: the
  // test reads the menu bar's colour.
  const dark = seen !== "yes";
  await call("shell:theme", { dark });
  await report(dark ? "theme-dark" : "theme-light");
  // A file the page makes, saved where the user says (first start only).
  if (seen !== "yes") {
    const link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob(["probe download ✓\n"], { type: "text/plain" }));
    link.download = "probe.txt";
    document.body.append(link);
    link.click();
  }
  await report("done");
}

probe().catch((error) => report(`failed-${String(error).replace(/[^a-z0-9]+/gi, "-")}`));
