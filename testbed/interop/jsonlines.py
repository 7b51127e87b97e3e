"""The JSON-line plumbing that the Python peers share: one object per line on stdout, and the lines of
stdin as they come, read on the asyncio loop."""
import asyncio
import json
import sys


def out(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


async def messages():
    """Yields each line of stdin parsed as JSON; a line that is not JSON is reported and skipped."""
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        if not line.strip():
            continue
        try:
            yield json.loads(line)
        except ValueError:
            out({"type": "error", "what": "line is not JSON"})
