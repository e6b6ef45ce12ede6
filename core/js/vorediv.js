// The built-in cloud print client: joins the cloud print service over Action Cable with the
// signed-in token, reports the printers, and turns the service's jobs into local print jobs.
// Importing it starts it; it uses the global API object only.

const IDENTIFIER = JSON.stringify({ channel: "CloudPrintChannel" });

const base = new URL(await zembrit.get_endpoint());
zembrit.log(base.href);
const cable = new URL(base.href);
cable.protocol = base.protocol === "https:" ? "wss:" : "ws:";
cable.pathname = "/cable";
zembrit.log(cable.href);

let socket = null;
let reportTimer = null;
// The token of the current connection: it travels in the address's query and must never reach
// the log, so every logged text that could carry the address has it blanked.
let currentToken = "";

const textOf = (error) => (error && error.message !== undefined ? error.message : error);
const redact = (value) => {
  const text = String(value);
  return currentToken ? text.split(currentToken).join("[token]") : text;
};

function closeSocket() {
  if (socket) socket.close();
}

function stopReports() {
  if (reportTimer !== null) {
    clearInterval(reportTimer);
    reportTimer = null;
  }
}

async function reportPrinters() {
  try {
    const printers = await zembrit.get_printers();
    if (socket) {
      socket.send(
        JSON.stringify({
          command: "message",
          identifier: IDENTIFIER,
          data: JSON.stringify({ action: "appear", printers }),
        }),
      );
    }
  } catch (error) {
    zembrit.error("[sidecar] Error report printers: " + redact(textOf(error)));
  }
}

async function createJobs(payload) {
  for (const entry of Array.isArray(payload) ? payload : []) {
    try {
      const job = await zembrit.find_or_create_by_cloud_job_id(String(entry.id), {
        name: entry.title,
        printer_name: entry.printer_name,
        document: { url: entry.document_url },
        options: { copies: entry.copies, media_size: entry.paper_size },
      });
      if (job.new_record) zembrit.log(job);
    } catch (error) {
      // One refused job does not hold up the others of the message.
      zembrit.error("[sidecar] Error creating print job: " + redact(textOf(error)));
    }
  }
}

async function onMessage(event) {
  let frame;
  try {
    frame = JSON.parse(typeof event.data === "string" ? event.data : String(event.data));
  } catch (error) {
    zembrit.error("[sidecar] Error parsing message: " + redact(textOf(error)));
    return;
  }
  switch (frame.type) {
    case "ping":
      await zembrit.cloud_print_established();
      return;
    case "welcome":
      zembrit.debug("[sidecar] Action Cable welcomed");
      return;
    case "confirm_subscription":
      zembrit.debug("[sidecar] Channel subscription confirmed");
      if (reportTimer === null) reportTimer = setInterval(reportPrinters, 15000);
      return;
    case "disconnect":
      await zembrit.cloud_print_disconnected();
      if (frame.reason === "unauthorized") {
        zembrit.error("Clear login status due to unauthorized access");
        await zembrit.unauthorized();
      }
      return;
  }
  const message = frame.message;
  if (message !== null && typeof message === "object") {
    if (message.action === "jobs") {
      await createJobs(message.payload);
    } else {
      zembrit.warn("[sidecar] Unknown event type: " + message.action);
    }
  }
}

function connect(token) {
  closeSocket();
  try {
    const address = new URL(cable.href);
    address.searchParams.append("token", token);
    currentToken = token;
    const ws = new WebSocket(address.href);
    socket = ws;
    ws.onopen = () => {
      zembrit.debug("[sidecar] WebSocket connected");
      ws.send(JSON.stringify({ command: "subscribe", identifier: IDENTIFIER }));
    };
    ws.onmessage = (event) => {
      onMessage(event).catch((error) => zembrit.error("[sidecar] Error handling message: " + redact(textOf(error))));
    };
    ws.onclose = () => {
      zembrit.debug("[sidecar] WebSocket disconnected");
      zembrit.cloud_print_disconnected().catch(() => {});
      // The close of a socket that a new one has replaced leaves the new one's reports alone.
      if (socket === ws || socket === null) stopReports();
      if (socket === ws) socket = null;
    };
    ws.onerror = (event) => {
      zembrit.error("[sidecar] WebSocket error: " + redact(event && event.message !== undefined ? event.message : event));
    };
  } catch (error) {
    zembrit.error("[sidecar] Error setting up WebSocket: " + redact(textOf(error)));
    socket = null;
  }
}

setInterval(async () => {
  try {
    zembrit.debug("vorediv.js tick");
    const { token } = await zembrit.get_oauth_token();
    if (token && !socket) {
      zembrit.log("[sidecar] Token available, setting up ActionCable with endpoint: " + cable.href);
      connect(token);
    } else if (!token && socket) {
      zembrit.log("[sidecar] Token not available, closing WebSocket");
      closeSocket();
    }
  } catch (error) {
    zembrit.error("[sidecar] Error in token check interval: " + redact(textOf(error)));
    if (socket) {
      try {
        socket.close();
      } catch (closeError) {
        zembrit.error("[sidecar] Error closing WebSocket: " + redact(textOf(closeError)));
      }
      socket = null;
    }
  }
}, 1500);
