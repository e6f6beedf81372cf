#!/usr/bin/python3
"""Prints KWin's id of the window with the given app id (client.internalId, what a KDE portal restore
token names a window by) and the size of its surface without kwin's frame, read through a KWin script
whose print() lands in the bed's compositor.log.
Usage: kwin_window_id.py BED_FOLDER APP_ID"""
import os, sys, tempfile, time, uuid
import dbus
bed, app = sys.argv[1], sys.argv[2]
mark = 'tarvo-window-' + uuid.uuid4().hex
with tempfile.NamedTemporaryFile('w', suffix='.js', delete=False) as f:
    f.write('workspace.clientList().forEach(function (c) { if (c.resourceClass == "%s") print("%s " + c.internalId + " " + c.bufferGeometry.width + " " + c.bufferGeometry.height); });'
            % (app, mark))
bus = dbus.SessionBus()
scripting = dbus.Interface(bus.get_object('org.kde.KWin', '/Scripting'), 'org.kde.kwin.Scripting')
scripting.loadScript(f.name, mark, signature='ss')
scripting.start()  # runs the scripts loaded and not yet running (5.27 has them at /N)
for _ in range(50):
    with open(os.path.join(bed, 'compositor.log'), errors='replace') as log:
        for line in log:
            if mark in line:
                print(line.split(mark, 1)[1].strip().strip('"'))
                sys.exit(0)
    time.sleep(0.1)
sys.exit(1)
