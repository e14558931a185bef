"""The local service that the demo and the end-to-end tests run against: the HTTPS login,
basic-data and recovery servers, the status responder, the publisher of synthetic live rows and
the SQLite record of what it published. Start it with ``python -m service``."""
