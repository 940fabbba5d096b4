#!/usr/bin/python3
"""A TCP relay on loopback that holds every byte for a while in each direction, as a long link
would: what arrives is forwarded DELAY milliseconds later, in the order it came.

  delay_relay.py LISTEN_PORT TARGET_PORT DELAY_MS

Each accepted connection gets a connection of its own to 127.0.0.1:TARGET_PORT. The relay reads
whatever arrives at once, so neither side's TCP window is what limits the pace: only the
protocol's own windows are, over a round trip of twice the delay, as on a link of that length
with room to spare. Both sockets send without delay (TCP_NODELAY), so small packets such as
window adjustments are not held back any longer than the delay."""
import asyncio
import collections
import socket
import sys


async def pump(reader, writer, delay):
    """Forwards what the reader gives, each piece delay seconds after it came, then the end."""
    loop = asyncio.get_running_loop()
    queue = collections.deque()
    ready = asyncio.Event()
    finished = False

    async def forward():
        while True:
            while not queue:
                if finished:
                    return
                ready.clear()
                await ready.wait()
            due, piece = queue.popleft()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(piece)
            await writer.drain()

    sender = asyncio.create_task(forward())
    try:
        while True:
            piece = await reader.read(256 * 1024)
            if not piece:
                break
            queue.append((loop.time() + delay, piece))
            ready.set()
    except (ConnectionError, OSError):
        pass
    finished = True
    ready.set()
    try:
        await sender
        if writer.can_write_eof():
            writer.write_eof()
    except (ConnectionError, OSError):
        pass


def no_delay(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


async def relay(client_reader, client_writer, target_port, delay):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    no_delay(client_writer)
    no_delay(server_writer)
    await asyncio.gather(pump(client_reader, server_writer, delay),
                         pump(server_reader, client_writer, delay))
    for writer in (client_writer, server_writer):
        writer.close()


async def main():
    listen_port, target_port, delay_ms = (int(value) for value in sys.argv[1:4])
    delay = delay_ms / 1000.0
    server = await asyncio.start_server(
        lambda reader, writer: relay(reader, writer, target_port, delay),
        "127.0.0.1", listen_port, reuse_address=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
