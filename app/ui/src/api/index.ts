export { inDesktopWindow, invoke, listenEvent, installEventDispatcher, setTransport, type Args, type CallOptions, type Transport } from "./bridge";
export * from "./commands";
export * from "./shell";
export * from "./target";
export { isJsonNumeric, isJsonObject, JsonNumber, JsonText, readJson, sameNumber, writeJson } from "./replyJson";
