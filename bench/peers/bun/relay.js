// A small relay on Bun's built-in WebSocket pub/sub with the same API shape as Switchboard:
//   POST /channel/prepare             -> {"publisher_token","subscriber_token"}
//   GET  /channel/subscribe/<sub>     WebSocket upgrade; the socket joins the channel's topic
//   POST /channel/publish/<pub>       publishes the body as one text frame to the topic; 200
//   GET  /channel/show/<pub>          -> {"listeners": n}
// A prepare body {"subscriber_message_hook_url": URL} gives the channel a hook: every text a
// subscriber sends is POSTed there (fetch, which keeps connections alive), not awaited.
// Usage: bun relay.js PORT. Listens on 127.0.0.1 only. One process, one JS thread: a topic
// lives in this process, so there is no second worker to spread the sockets over.

const port = Number(process.argv[2] ?? 8844);
if (!Number.isInteger(port) || port < 0 || port > 65535) {
    console.error("usage: bun relay.js PORT");
    process.exit(2);
}

const byPublisher = new Map(); // publisher token -> channel
const bySubscriber = new Map(); // subscriber token -> channel
let channelCount = 0;

// 128 random bits as 32 hex digits.
function token() {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

const notFound = () => new Response("not found\n", { status: 404 });

const server = Bun.serve({
    hostname: "127.0.0.1",
    port,
    async fetch(req, srv) {
        const path = new URL(req.url).pathname;
        const [, first, verb, key, ...rest] = path.split("/");
        if (first !== "channel" || rest.length > 0) {
            return notFound();
        }
        if (req.method === "POST" && verb === "prepare" && key === undefined) {
            let hook = null;
            try {
                const body = await req.json();
                if (typeof body?.subscriber_message_hook_url === "string") {
                    hook = body.subscriber_message_hook_url;
                }
            } catch {
                // no body, or not JSON: a channel without a hook
            }
            const channel = { topic: String(channelCount++), listeners: 0, hook };
            const pub = token();
            const sub = token();
            byPublisher.set(pub, channel);
            bySubscriber.set(sub, channel);
            return Response.json({ publisher_token: pub, subscriber_token: sub });
        }
        if (req.method === "GET" && verb === "subscribe") {
            const channel = bySubscriber.get(key);
            if (!channel) {
                return notFound();
            }
            if (srv.upgrade(req, { data: { channel } })) {
                return undefined;
            }
            return new Response("WebSocket upgrade expected\n", { status: 426 });
        }
        if (req.method === "POST" && verb === "publish") {
            const channel = byPublisher.get(key);
            if (!channel) {
                return notFound();
            }
            const text = await req.text();
            // Copies the frame into every subscriber's send buffer before it returns.
            srv.publish(channel.topic, text);
            return new Response("", { status: 200 });
        }
        if (req.method === "GET" && verb === "show") {
            const channel = byPublisher.get(key);
            if (!channel) {
                return notFound();
            }
            return Response.json({ listeners: channel.listeners });
        }
        return notFound();
    },
    websocket: {
        open(ws) {
            ws.subscribe(ws.data.channel.topic);
            ws.data.channel.listeners++;
        },
        message(ws, message) {
            const hook = ws.data.channel.hook;
            if (hook !== null) {
                fetch(hook, { method: "POST", body: message }).catch(() => {});
            }
        },
        close(ws) {
            ws.data.channel.listeners--;
        },
    },
});

console.log(`relay listening on 127.0.0.1:${server.port}`);
