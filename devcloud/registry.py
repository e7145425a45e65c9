"""The device registry of the local cloud, read by its python servers.

The file is {"devices": [{"product_key": ..., "device_name": ...,
"device_secret": ...}]}. It is re-read whenever its size or modification
time changes, so devices can be added while a server runs; a file caught
half-written keeps the last good contents.
"""

import hashlib
import hmac
import json
import os


def device_sign(product_key, device_name, device_secret):
    """The signature a device sends with its identity over HTTP/2 and HTTP."""
    text = "clientId%s.%sdeviceName%sproductKey%s" % (product_key, device_name, device_name, product_key)
    return hmac.new(device_secret.encode(), text.encode(), hashlib.sha256).hexdigest().upper()


class Registry:
    def __init__(self, path):
        self.path = path
        self._stamp = None
        self._devices = {}

    def _reload(self):
        try:
            st = os.stat(self.path)
        except OSError:
            self._stamp = None
            self._devices = {}
            return
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        if stamp == self._stamp:
            return
        try:
            with open(self.path, "r", encoding="utf-8") as f:
                doc = json.load(f)
        except (OSError, ValueError):
            return
        devices = {}
        for d in doc.get("devices", []) if isinstance(doc, dict) else []:
            if not isinstance(d, dict):
                continue
            pk, dn, ds = d.get("product_key"), d.get("device_name"), d.get("device_secret")
            if all(isinstance(x, str) and x for x in (pk, dn, ds)):
                devices[(pk, dn)] = ds
        self._devices = devices
        self._stamp = stamp

    def secret(self, product_key, device_name):
        """The device secret, or None for an unknown device."""
        self._reload()
        return self._devices.get((product_key, device_name))
