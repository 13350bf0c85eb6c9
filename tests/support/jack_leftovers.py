"""What /dev/shm still holds of one JACK server: its files (semaphores, sockets), and its place in the
machine's JACK registry, which a server that does not shut down keeps for good (the registry has room
for a few servers only)."""

import pathlib

SHM = pathlib.Path("/dev/shm")


def jack_leftovers(server):
    left = sorted(p.name for p in SHM.iterdir() if server in p.name)
    registry = SHM / "jack-shm-registry"
    if registry.exists() and f":{server}:".encode() in registry.read_bytes():
        left.append(f"{registry.name} names {server}")
    return left
