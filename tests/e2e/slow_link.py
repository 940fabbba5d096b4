"""A slow link for the end-to-end tests, as netem would make one: a TCP relay on loopback that
holds every piece of data for a fixed time in each direction, and reaches the target from a
source address of its own, so that the server sees the client at that address.

Usage: slow_link.py TARGET_PORT SOURCE_ADDRESS ONE_WAY_MS

Prints "PORT <n>" once it listens on 127.0.0.1; relays until its standard input closes or
SIGTERM.
"""

import asyncio
import signal
import sys


async def carry(reader, writer, delay):
    """Copies reader to writer, each piece delay seconds after it came, in order."""
    loop = asyncio.get_running_loop()
    pieces = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await pieces.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    delivering = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(65536)
            pieces.put_nowait((loop.time() + delay, data))
            if not data:
                break
        await delivering
    except (ConnectionError, OSError):
        delivering.cancel()


async def relay(client_reader, client_writer, target_port, source, delay):
    try:
        server_reader, server_writer = await asyncio.open_connection(
            "127.0.0.1", target_port, local_addr=(source, 0))
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(carry(client_reader, server_writer, delay),
                         carry(server_reader, client_writer, delay),
                         return_exceptions=True)
    for writer in (client_writer, server_writer):
        writer.close()


async def main():
    target_port, source, one_way_ms = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    delay = one_way_ms / 1000
    server = await asyncio.start_server(
        lambda reader, writer: relay(reader, writer, target_port, source, delay),
        "127.0.0.1", 0)
    print(f"PORT {server.sockets[0].getsockname()[1]}", flush=True)
    loop = asyncio.get_running_loop()
    # Ends with the test: its pipe to our standard input closes.
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    asyncio.run(main())
