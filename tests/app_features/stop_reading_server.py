# An SMTP server over implicit TLS that takes the dialogue as far as DATA and then stops reading:
# the message fills the connection's buffers and goes no further. It never delivers anything.
#   stop_reading_server.py CERT KEY PORT   prints READY once it listens
import socket
import ssl
import sys
import time

cert, key, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.create_server(("127.0.0.1", port))
print("READY", flush=True)
connection, _ = listener.accept()
tls = context.wrap_socket(connection, server_side=True)
reader = tls.makefile("rb")


def answer(*lines):
    tls.sendall("".join(line + "\r\n" for line in lines).encode())


answer("220 stop-reading.test ESMTP")
while True:
    line = reader.readline()
    if not line:
        sys.exit(0)
    command = line.strip().upper()
    if command.startswith(b"EHLO"):
        answer("250-stop-reading.test", "250 AUTH PLAIN LOGIN")
    elif command.startswith(b"AUTH"):
        # The credentials are not checked: this server is never trusted with a message. Each
        # credential not given on the command line is asked for.
        words = command.split()
        asked = (2 if words[1] == b"LOGIN" else 1) - (len(words) - 2)
        for _ in range(max(asked, 0)):
            answer("334 ")
            reader.readline()
        answer("235 accepted")
    elif command.startswith(b"DATA"):
        answer("354 go ahead")
        break
    else:
        answer("250 ok")
while True:
    time.sleep(3600)  # holds the connection and reads nothing more
