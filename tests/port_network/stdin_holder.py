"""Runs a command whose standard input stays open (openssl s_server ends at
input EOF in DTLS mode even with -ign_eof); SIGTERM stops both.

usage: stdin_holder.py COMMAND [ARGS...]
"""
import os
import signal
import subprocess
import sys

child = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE)


def stop(*_):
    child.terminate()
    os._exit(0)  # waiting here would re-enter the interrupted wait


signal.signal(signal.SIGTERM, stop)
sys.exit(child.wait())
