"""Every peer module in this folder that defines PEER can be started by name."""
import importlib
import os

_HERE = os.path.dirname(os.path.abspath(__file__))


def get(name):
    if not name.replace("_", "").isalnum() or not os.path.exists(os.path.join(_HERE, name + ".py")):
        raise SystemExit("testbed: unknown peer %r" % name)
    return importlib.import_module("peers." + name).PEER
