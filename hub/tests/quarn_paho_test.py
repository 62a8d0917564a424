"""The device broker driven by Eclipse Paho's Python client.

Run by ctest in a network namespace of its own (see CMakeLists.txt), with
QUARN_HARNESS naming the quarn-harness program; each test starts a harness
of its own on the plain port 1884.
"""

import json
import os
import queue
import socket
import subprocess
import time

import paho.mqtt.client as mqtt
import pytest

PORT = 1884


@pytest.fixture
def broker():
    proc = subprocess.Popen(
        [os.environ["QUARN_HARNESS"], "--port", str(PORT), "--tls-port", ""],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    else:
        proc.kill()
        pytest.fail("the harness did not listen: " + proc.communicate()[0])
    yield proc
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        pytest.fail("the harness did not stop on SIGTERM")


class Peer:
    """A Paho client whose received messages land in a queue."""

    def __init__(self, client_id, clean_session=True, will=None, keepalive=60):
        self.messages = queue.Queue()
        self.connected = queue.Queue()
        self.client = mqtt.Client(client_id=client_id, clean_session=clean_session,
                                  protocol=mqtt.MQTTv311)
        if will:
            self.client.will_set(**will)
        self.client.on_message = lambda c, u, m: self.messages.put(m)
        self.client.on_connect = lambda c, u, flags, rc: self.connected.put((flags, rc))
        self.client.connect("127.0.0.1", PORT, keepalive)
        self.client.loop_start()
        self.flags, rc = self.connected.get(timeout=10)
        assert rc == 0

    def subscribe(self, topic, qos):
        done = queue.Queue()
        self.client.on_subscribe = lambda c, u, mid, granted: done.put(granted)
        self.client.subscribe(topic, qos)
        return done.get(timeout=10)

    def publish(self, topic, payload, qos=0, retain=False):
        info = self.client.publish(topic, payload, qos=qos, retain=retain)
        info.wait_for_publish(timeout=10)
        assert info.is_published()

    def next(self, timeout=5):
        return self.messages.get(timeout=timeout)

    def nothing(self, wait=0.5):
        try:
            m = self.messages.get(timeout=wait)
        except queue.Empty:
            return True
        pytest.fail(f"unexpected message on {m.topic}: {m.payload!r}")

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


@pytest.mark.parametrize("pub_qos,sub_qos", [(0, 0), (1, 1), (2, 2), (2, 1), (1, 0), (0, 2)])
def test_delivery_at_the_lower_qos(broker, pub_qos, sub_qos):
    sub = Peer("sub")
    assert sub.subscribe("a/#", sub_qos) == (sub_qos,)
    pub = Peer("pub")
    pub.publish("a/b", b"hi", qos=pub_qos)
    m = sub.next()
    assert (m.topic, m.payload, m.qos, m.retain) == ("a/b", b"hi", min(pub_qos, sub_qos), False)
    sub.nothing()
    sub.close()
    pub.close()


def test_retained_message_reaches_later_subscribers_until_removed(broker):
    pub = Peer("pub")
    pub.publish("r/1", b"kept", qos=1, retain=True)
    late = Peer("late")
    late.subscribe("r/+", 1)
    m = late.next()
    assert (m.topic, m.payload, m.retain) == ("r/1", b"kept", True)
    pub.publish("r/1", b"", qos=1, retain=True)
    # The empty retained message itself goes to the live subscriber...
    assert late.next().payload == b""
    later = Peer("later")
    later.subscribe("r/+", 1)
    # ...and nothing is retained any more.
    later.nothing()
    for p in (pub, late, later):
        p.close()


def test_will_on_a_dropped_connection_and_none_after_disconnect(broker):
    watcher = Peer("watcher")
    watcher.subscribe("wills/#", 1)
    dropped = Peer("dropped", will={"topic": "wills/dropped", "payload": b"gone", "qos": 1})
    polite = Peer("polite", will={"topic": "wills/polite", "payload": b"gone", "qos": 1})
    polite.close()
    # Drop the connection without DISCONNECT.
    dropped.client.loop_stop()
    dropped.client.socket().close()
    m = watcher.next()
    assert (m.topic, m.payload) == ("wills/dropped", b"gone")
    watcher.nothing()
    watcher.close()


def test_online_and_offline_notices_carry_no_password(broker):
    watcher = Peer("watcher")
    watcher.subscribe("$SYS/broker/connection/clients/+", 0)
    c1 = mqtt.Client(client_id="c1", protocol=mqtt.MQTTv311)
    c1.username_pw_set("user1", "secret-pass")
    c1.connect("127.0.0.1", PORT, 60)
    c1.loop_start()
    online = watcher.next()
    assert online.topic == "$SYS/broker/connection/clients/c1"
    notice = json.loads(online.payload)
    assert notice["clientID"] == "c1" and notice["online"] is True
    assert notice["info"]["username"] == "user1"
    assert b"secret-pass" not in online.payload
    c1.disconnect()
    c1.loop_stop()
    offline = json.loads(watcher.next().payload)
    assert (offline["clientID"], offline["online"]) == ("c1", False)
    watcher.close()


def test_persistent_session_brings_its_subscriptions_back(broker):
    first = Peer("keeper", clean_session=False)
    first.subscribe("p/#", 1)
    first.close()
    again = Peer("keeper", clean_session=False)
    assert again.flags["session present"] == 1
    pub = Peer("pub")
    pub.publish("p/x", b"after", qos=1)
    m = again.next()
    assert (m.topic, m.payload, m.qos) == ("p/x", b"after", 1)
    again.close()
    pub.close()


def test_take_over_ends_the_old_connection(broker):
    disconnects = queue.Queue()
    old = Peer("same")
    old.client.reconnect_delay_set(60, 60)  # no reconnect fight during the test
    old.client.on_disconnect = lambda c, u, rc: disconnects.put(rc)
    new = Peer("same")
    assert disconnects.get(timeout=10) != 0
    new.subscribe("t", 0)
    new.publish("t", b"still here")
    assert new.next().payload == b"still here"
    new.close()
    old.client.loop_stop()
