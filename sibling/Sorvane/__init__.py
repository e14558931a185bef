"""The login (``account``) and the message-queue channel (``channel``) of the market-data service."""
