"""harlune.AsyncChatClient (one connection pool across calls), the error classes and mask_url."""
import asyncio
import json
import traceback

import pytest

import harlune
from harlune import AsyncChatClient, LLMError, LLMStatusError, LLMTimeout, chat, mask_url
from raw_http import completion, read_request, sse

KEY = "sk-POOL-SENTINEL-51ab"
PATH = "/v1/chat/completions"


@pytest.fixture(autouse=True)
def _clean_env(monkeypatch):
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy",
                 "no_proxy", "HARLUNE_TIMEOUT", "HARLUNE_MAX_REPLY_BYTES", "HARLUNE_MODEL"):
        monkeypatch.delenv(name, raising=False)


class KeepAliveServer:
    """An HTTP/1.1 server that answers any number of requests per connection and counts connections.

    ``reply(request)`` gives (status, content type, body) or None to hang without answering."""

    def __init__(self, reply):
        self.reply = reply
        self.connections = 0
        self.open = 0
        self.most_open = 0
        self.requests = []

    async def _on_connection(self, reader, writer):
        self.connections += 1
        self.open += 1
        self.most_open = max(self.most_open, self.open)
        try:
            while True:
                request = await read_request(reader)
                self.requests.append(request)
                answer = self.reply(request)
                if asyncio.iscoroutine(answer):
                    answer = await answer
                status, content_type, body = answer
                writer.write(f"HTTP/1.1 {status} X\r\nContent-Type: {content_type}\r\n"
                             f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.CancelledError):
            pass
        finally:
            self.open -= 1
            writer.close()

    async def __aenter__(self):
        self._server = await asyncio.start_server(self._on_connection, "127.0.0.1", 0)
        self.url = f"http://127.0.0.1:{self._server.sockets[0].getsockname()[1]}{PATH}"
        return self

    async def __aexit__(self, *exc):
        self._server.close()


def answering(request):
    prompt = request.json()["messages"][0]["content"]
    if request.json().get("stream"):
        return 200, "text/event-stream", sse("piece ", prompt)
    return 200, "application/json", completion(json.dumps({"echo": prompt}))


def test_calls_share_one_connection():
    async def main():
        async with KeepAliveServer(answering) as srv:
            async with AsyncChatClient(srv.url, KEY, model="m-pool") as client:
                assert await client.chat("one") == '{"echo": "one"}'
                assert await client.llm_response("two") == {"echo": "two"}
                assert [p async for p in client.chat_stream("three")] == ["piece ", "three"]
                assert await client.chat("four") == '{"echo": "four"}'
            assert srv.connections == 1 and len(srv.requests) == 4
            assert {r.headers["authorization"] for r in srv.requests} == {f"Bearer {KEY}"}
            assert {r.json()["model"] for r in srv.requests} == {"m-pool"}
            assert client.closed
            with pytest.raises(LLMError, match="closed"):
                await client.chat("after")
            await client.aclose()  # closing twice is harmless

            # the module functions open a connection of their own for each call
            for prompt in ("a", "b"):
                await chat(srv.url, KEY, prompt)
            assert srv.connections == 3

    asyncio.run(main())


def test_concurrent_calls_stay_within_the_pool_limit():
    async def slow(request):
        await asyncio.sleep(0.05)
        return answering(request)

    async def main():
        async with KeepAliveServer(slow) as srv, AsyncChatClient(srv.url, "", max_connections=2) as client:
            replies = await asyncio.gather(*(client.chat(str(i)) for i in range(6)))
            assert replies == [f'{{"echo": "{i}"}}' for i in range(6)]
            assert srv.most_open <= 2 and srv.connections <= 2

    asyncio.run(main())


def test_a_stopped_stream_does_not_spoil_the_pool():
    hang = asyncio.Event()

    async def reply(request):
        if request.json()["messages"][0]["content"] == "hang":
            await hang.wait()
        return answering(request)

    async def main():
        async with KeepAliveServer(reply) as srv, AsyncChatClient(srv.url, KEY) as client:
            with pytest.raises(LLMTimeout):
                await client.chat("hang", timeout=0.2)
            assert await client.chat("next") == '{"echo": "next"}'
            pieces = client.chat_stream("cut")
            assert await pieces.__anext__() == "piece "
            await pieces.aclose()
            assert await client.llm_response("again") == {"echo": "again"}
            hang.set()

    asyncio.run(main())


def test_error_classes():
    async def reply(request):
        prompt = request.json()["messages"][0]["content"]
        if prompt == "status":
            return 503, "text/plain", f"busy, key {KEY}".encode()
        await asyncio.sleep(5)

    async def main():
        async with KeepAliveServer(reply) as srv, AsyncChatClient(srv.url, KEY, timeout=0.3) as client:
            for call in (client.chat("status"), chat(srv.url, KEY, "status")):
                with pytest.raises(LLMStatusError, match="HTTP 503") as info:
                    await call
                assert info.value.status == info.value.status_code == 503 and KEY not in str(info.value)
            for call in (client.chat("slow"), client.llm_response("slow", timeout=0.1),
                         chat(srv.url, KEY, "slow", timeout=0.2)):
                with pytest.raises(LLMTimeout, match="timed out") as info:
                    await call
                assert isinstance(info.value, TimeoutError) and info.value.status_code is None
                assert info.value.__cause__ is None and info.value.__context__ is None
            with pytest.raises(LLMTimeout):
                [p async for p in client.chat_stream("slow", timeout=0.1)]

    asyncio.run(main())
    assert issubclass(LLMStatusError, LLMError) and issubclass(LLMTimeout, LLMError)


@pytest.mark.parametrize("kw, match", [
    ({"url": 5}, "as str"),
    ({"key": "bad\nkey"}, "HTTP header"),
    ({"timeout": -1}, "timeout= must be"),
    ({"max_reply_bytes": "x"}, "max_reply_bytes= must be"),
    ({"model": 3}, "model= must be a str"),
    ({"max_connections": 0}, "max_connections= must be"),
])
def test_bad_client_settings_fail_at_construction(kw, match):
    args = {"url": "http://127.0.0.1:9/v1", "key": KEY, **kw}
    with pytest.raises(LLMError, match=match) as info:
        AsyncChatClient(args.pop("url"), args.pop("key"), **args)
    text = "".join(traceback.format_exception(info.value))
    if kw.get("key") is None:
        assert KEY not in text and "bad\nkey" not in text


def test_bad_call_arguments_and_reprs(monkeypatch):
    monkeypatch.setenv("HARLUNE_TIMEOUT", "7")
    client = AsyncChatClient("http://user:pw@127.0.0.1:9/v1", KEY)
    assert client.timeout == 7 and client.model == harlune.DEFAULT_MODEL
    assert KEY not in repr(client) and "pw" not in repr(client)
    with pytest.raises(TypeError):
        __import__("pickle").dumps(client)

    async def main():
        with pytest.raises(LLMError, match="prompt as str"):
            await client.chat(b"bytes")
        with pytest.raises(LLMError, match="timeout= must be"):
            await client.chat("p", timeout=float("nan"))
        with pytest.raises(LLMError, match="prompt as str"):
            await client.chat_stream(None).__anext__()
        await client.aclose()

    asyncio.run(main())


@pytest.mark.parametrize("url, masked", [
    ("https://api.example/v1/chat/completions", "https://api.example/v1/chat/completions"),
    ("https://user:secret@api.example:8443/v1?api_key=sk-1&x=2#frag", "https://***@api.example:8443/v1?api_key=***&x=***"),
    ("http://token@h/p?sk-bare&k=", "http://***@h/p?***&k=***"),
    ("http://h/p?a=1&a=2", "http://h/p?a=***&a=***"),
    ("http://[::1]:8000/v1?key=%2Fsecret", "http://[::1]:8000/v1?key=***"),
    ("http://[bad/p?key=secret", "http://[bad/p?key=***"),  # unparseable: masked by pattern
])
def test_mask_url(url, masked):
    assert mask_url(url) == masked


def test_error_messages_mask_the_endpoints_secrets():
    async def main():
        async with KeepAliveServer(lambda r: (500, "text/plain", b"no")) as srv:
            url = srv.url.replace("http://", "http://user:pw-77@") + "?api_key=qv-secret-91"
            with pytest.raises(LLMStatusError) as info:
                await chat(url, "", "p")
        text = str(info.value)
        assert "pw-77" not in text and "qv-secret-91" not in text and "?api_key=***" in text

    asyncio.run(main())
