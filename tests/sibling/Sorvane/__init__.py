"""Scripted stand-in of the sibling package ``Sorvane`` (test code only).

Its modules ``account`` and ``channel`` answer as ``sorvane_script.script``
tells them and record every call there.
"""
